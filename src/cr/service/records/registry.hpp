/*
 * Declares plain structs for the registry API's JSON and, for each one that is decoded or encoded,
 * a cr_describe overload that ties its members to JSON keys. The JSON library picks the overload
 * by the pointer's type and never needs an object behind it. A new member therefore takes two
 * changes: the struct and its cr_describe. Whether a member is std::optional and whether its field
 * has omitempty together decide how a missing value is kept and written. ListedImage stands apart:
 * it has no JSON form and is filled from a decoded RemoteAPIImage by Listed.
 */
#pragma once
// Wire records of the registry API.
#include <cr/lib/jsonenc/record.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cr::svc {

// An empty JSON object ({}), as used by port and volume sets.
using EmptyObject = cr::lib::json::Empty;

struct AuthResponse {
    bool IAMAuthz = false;  // "iam_authz"
};

struct NamespaceAddResponse {
    std::string Namespace;  // "namespace"
};

// A JSON array of namespace names.
using NamespaceListResponse = std::vector<std::string>;

// Serves both ways: GetPlan returns the plan in it and SetPlan takes it as the new one.
struct PlanResponse {
    std::string Plan;  // "plan"
};

// Megabytes; both members are always written.
struct QuotaResponse {
    // Keep this order, since callers fill the struct by position: QuotaResponse{0, 100} means no
    // traffic and a store of 100.
    std::uint64_t Traffic = 0;  // "traffic"
    std::uint64_t Store = 0;    // "store"
};

struct QuotaAPIResponse {
    std::optional<QuotaResponse> Usage;  // "usage", left out when absent
    // Has no omitempty, so an absent limit is written as null, while an absent usage leaves no
    // key. Check has_value() before reading either.
    std::optional<QuotaResponse> Limit;  // "limit"
};

struct TokenAddResponse {
    std::string Token;  // "token"
};

// Of a token's claims only "jti", the JWT ID, is taken.
struct TokenClaims {
    std::string ID;  // "jti"
};

struct ImageRemoveResponse {
    std::string Untagged;  // "Untagged"
};

// The full image entry as the server sends it. Listed moves members out of it, so it is only a
// stopover when listing.
struct RemoteAPIImage {
    std::string ID;                                           // "Id"
    std::string ParentID;                                     // "ParentId"
    // A std::map, so its entries come in key order and begin() gives the same one for the same
    // answer.
    std::map<std::string, std::vector<std::string>> DigestTags;  // "DigestTags"
    std::vector<std::string> RepoTags;                        // "RepoTags"
    std::vector<std::string> RepoDigests;                     // "RepoDigests"
    std::int64_t Created = 0;                                 // "Created"
    std::int64_t Size = 0;                                    // "Size"
    std::int64_t VirtualSize = 0;                             // "VirtualSize"
    std::map<std::string, std::string> Labels;                // "Labels"
    // A text and not a flag, so compare it with the expected words rather than testing it for
    // being set.
    std::string Vulnerable;
    std::int64_t VulnerabilityCount = 0;
    std::int64_t ConfigurationIssueCount = 0;
    std::int64_t IssueCount = 0;
    std::int64_t ExemptIssueCount = 0;
};

// What the image list shows of a listed image. ListImages keeps only this of
// each decoded RemoteAPIImage, so that a long list costs memory for what is
// shown rather than for the whole answer.
struct ListedImage {
    // The member order is tied to the braces in Listed, which fill this struct by position.
    std::map<std::string, std::vector<std::string>> DigestTags;
    std::int64_t Created = 0;
    std::int64_t Size = 0;
    std::string Vulnerable;
    std::int64_t IssueCount = 0;
    std::int64_t ExemptIssueCount = 0;
};

// Takes the image as an rvalue and moves the map and the text out of it, so the tags are not
// copied; do not read those members of the image afterwards. The numbers next to each other have
// the same type, so swapping two of them would still compile.
inline ListedImage Listed(RemoteAPIImage&& image) {
    return {std::move(image.DigestTags), image.Created,   image.Size,
            std::move(image.Vulnerable), image.IssueCount, image.ExemptIssueCount};
}

struct TokenDoc {
    std::string ID;              // "_id"
    std::string Owner;           // "owner"
    std::string Token;           // "token"
    std::string EncryptedToken;  // "encrypted_token", omitempty
    std::int64_t Expiry = 0;     // "expiry", omitempty; 0 = does not expire
    bool Revoked = false;        // "revoked", omitempty
    std::string SecondaryOwner;  // "secondary_owner", omitempty
    bool ReadOnly = false;       // "readonly", omitempty

    // True only when there is an encrypted form and no plain one. With both set the plain token
    // counts, and with both empty the result is false.
    bool IsEncrypted() const { return Token.empty() && !EncryptedToken.empty(); }
};

// The tokens come inside an object under "tokens", unlike the namespace names, which are a bare
// array.
struct ListTokensResp {
    std::vector<TokenDoc> Tokens;  // "tokens"
};

struct HealthConfig {
    std::vector<std::string> Test;  // each omitempty
    // 30 seconds is 30000000000 here, which does not fit in 32 bits.
    std::int64_t Interval = 0;      // nanoseconds
    std::int64_t Timeout = 0;       // nanoseconds
    std::int64_t Retries = 0;
};

// Container configuration of an image; keys are the field names.
struct Config {
    std::string Hostname;
    std::string Domainname;
    std::string User;
    bool AttachStdin = false;
    bool AttachStdout = false;
    bool AttachStderr = false;
    // A map used as a set: the keys, such as "80/tcp", carry the information and each value is {}.
    // Being plain with omitempty, an empty set and a missing one look the same.
    std::map<std::string, EmptyObject> ExposedPorts;  // omitempty
    bool Tty = false;
    bool OpenStdin = false;
    bool StdinOnce = false;
    // Lists and maps the server left out stay absent (written as null).
    std::optional<std::vector<std::string>> Env;
    // An absent command is written as null and an empty one as [], a difference a plain vector
    // would lose.
    std::optional<std::vector<std::string>> Cmd;
    std::optional<HealthConfig> Healthcheck;  // omitempty
    bool ArgsEscaped = false;                 // omitempty
    std::string Image;
    // A set like ExposedPorts, but optional and without omitempty, so a missing one is written as
    // null instead of being left out.
    std::optional<std::map<std::string, EmptyObject>> Volumes;
    std::string WorkingDir;
    std::optional<std::vector<std::string>> Entrypoint;
    bool NetworkDisabled = false;  // omitempty
    std::string MacAddress;        // omitempty
    std::optional<std::vector<std::string>> OnBuild;
    std::optional<std::map<std::string, std::string>> Labels;
    std::string StopSignal;                  // omitempty
    // Optional, so that a timeout of 0 can be told from none given.
    std::optional<std::int64_t> StopTimeout;  // omitempty
    std::vector<std::string> Shell;          // omitempty
};

struct RootFS {
    std::string Type;
    std::vector<std::string> Layers;  // omitempty
    std::string BaseLayer;            // omitempty
};

struct ImageInspection {
    std::string ID;  // "Id"
    std::string Parent;
    std::string Comment;
    // A text here, while RemoteAPIImage has its creation time as a number; the two cannot be
    // compared directly.
    std::string Created;
    std::string Container;
    // The svc:: is needed: this struct has a member named Config as well, and a plain `Config`
    // would then mean two things within the class. The same goes for RootFS.
    std::optional<svc::Config> ContainerConfig;
    std::string DockerVersion;
    std::string Author;
    std::optional<svc::Config> Config;
    std::string Architecture;
    std::string Os;
    std::string OsVersion;  // omitempty
    std::int64_t Size = 0;
    std::int64_t VirtualSize = 0;
    std::optional<svc::RootFS> RootFS;  // omitempty
};

// ---- JSON and template declarations ----------------------------------------

#define CR_F(C, name, ...) field(#name, &C::name, ##__VA_ARGS__)

// The using directive stays inside each function, so that including this header does not bring the
// JSON library's names into cr::svc.
inline auto cr_describe(const AuthResponse*) {
    using namespace cr::lib::json;
    // CR_F expands to field("IAMAuthz", &AuthResponse::IAMAuthz, "iam_authz"). Without omitempty,
    // false is written too, so switching the setting off still sends a value.
    return record<AuthResponse>("types.AuthResponse", CR_F(AuthResponse, IAMAuthz, "iam_authz"));
}
inline auto cr_describe(const NamespaceAddResponse*) {
    using namespace cr::lib::json;
    return record<NamespaceAddResponse>("types.NamespaceAddResponse",
                                        CR_F(NamespaceAddResponse, Namespace, "namespace"));
}
inline auto cr_describe(const PlanResponse*) {
    using namespace cr::lib::json;
    return record<PlanResponse>("types.PlanResponse", CR_F(PlanResponse, Plan, "plan"));
}
inline auto cr_describe(const QuotaResponse*) {
    using namespace cr::lib::json;
    // Keys are written in the order listed here, and zeros are kept: QuotaResponse{0, 100} becomes
    // {"traffic":0,"store":100}.
    return record<QuotaResponse>("types.QuotaResponse", CR_F(QuotaResponse, Traffic, "traffic"),
                                 CR_F(QuotaResponse, Store, "store"));
}
inline auto cr_describe(const QuotaAPIResponse*) {
    using namespace cr::lib::json;
    return record<QuotaAPIResponse>("types.QuotaAPIResponse", CR_F(QuotaAPIResponse, Usage, "usage", omitempty),
                                    CR_F(QuotaAPIResponse, Limit, "limit"));
}
inline auto cr_describe(const TokenAddResponse*) {
    using namespace cr::lib::json;
    return record<TokenAddResponse>("types.TokenAddResponse", CR_F(TokenAddResponse, Token, "token"));
}
inline auto cr_describe(const TokenClaims*) {
    using namespace cr::lib::json;
    return record<TokenClaims>("types.TokenClaims", CR_F(TokenClaims, ID, "jti"));
}
inline auto cr_describe(const ImageRemoveResponse*) {
    using namespace cr::lib::json;
    return record<ImageRemoveResponse>("types.ImageRemoveResponse", CR_F(ImageRemoveResponse, Untagged, "Untagged"));
}
inline auto cr_describe(const RemoteAPIImage*) {
    using namespace cr::lib::json;
    using R = RemoteAPIImage;
    // Where CR_F gets no key, the member's own name is the key, so renaming such a member changes
    // the JSON. ID and ParentID need one because the server writes "Id" and "ParentId".
    return record<R>("types.RemoteAPIImage", CR_F(R, ID, "Id"), CR_F(R, ParentID, "ParentId"), CR_F(R, DigestTags),
                     CR_F(R, RepoTags), CR_F(R, RepoDigests), CR_F(R, Created), CR_F(R, Size), CR_F(R, VirtualSize),
                     CR_F(R, Labels), CR_F(R, Vulnerable), CR_F(R, VulnerabilityCount),
                     CR_F(R, ConfigurationIssueCount), CR_F(R, IssueCount), CR_F(R, ExemptIssueCount));
}
inline auto cr_describe(const TokenDoc*) {
    using namespace cr::lib::json;
    using R = TokenDoc;
    // "token" has no omitempty, so a record that holds only the encrypted form is still written
    // with an empty "token".
    return record<R>("types.TokenDoc", CR_F(R, ID, "_id"), CR_F(R, Owner, "owner"), CR_F(R, Token, "token"),
                     CR_F(R, EncryptedToken, "encrypted_token", omitempty), CR_F(R, Expiry, "expiry", omitempty),
                     CR_F(R, Revoked, "revoked", omitempty), CR_F(R, SecondaryOwner, "secondary_owner", omitempty),
                     CR_F(R, ReadOnly, "readonly", omitempty));
}
inline auto cr_describe(const ListTokensResp*) {
    using namespace cr::lib::json;
    return record<ListTokensResp>("types.ListTokensResp", CR_F(ListTokensResp, Tokens, "tokens"));
}
inline auto cr_describe(const HealthConfig*) {
    using namespace cr::lib::json;
    using R = HealthConfig;
    // The third argument is the omitempty option here, not a key, so the keys are the member
    // names.
    return record<R>("container.HealthConfig", CR_F(R, Test, omitempty), CR_F(R, Interval, omitempty),
                     CR_F(R, Timeout, omitempty), CR_F(R, Retries, omitempty));
}
inline auto cr_describe(const Config*) {
    using namespace cr::lib::json;
    using R = Config;
    // The options must agree with the struct: the optional lists and maps have no omitempty, which
    // is what makes an absent one appear as null.
    return record<R>("container.Config", CR_F(R, Hostname), CR_F(R, Domainname), CR_F(R, User),
                     CR_F(R, AttachStdin), CR_F(R, AttachStdout), CR_F(R, AttachStderr),
                     CR_F(R, ExposedPorts, omitempty), CR_F(R, Tty), CR_F(R, OpenStdin), CR_F(R, StdinOnce),
                     CR_F(R, Env), CR_F(R, Cmd), CR_F(R, Healthcheck, omitempty), CR_F(R, ArgsEscaped, omitempty),
                     CR_F(R, Image), CR_F(R, Volumes), CR_F(R, WorkingDir), CR_F(R, Entrypoint),
                     CR_F(R, NetworkDisabled, omitempty), CR_F(R, MacAddress, omitempty), CR_F(R, OnBuild),
                     CR_F(R, Labels), CR_F(R, StopSignal, omitempty), CR_F(R, StopTimeout, omitempty),
                     CR_F(R, Shell, omitempty));
}
inline auto cr_describe(const RootFS*) {
    using namespace cr::lib::json;
    using R = RootFS;
    return record<R>("types.RootFS", CR_F(R, Type), CR_F(R, Layers, omitempty), CR_F(R, BaseLayer, omitempty));
}
inline auto cr_describe(const ImageInspection*) {
    using namespace cr::lib::json;
    using R = ImageInspection;
    // The two configurations and RootFS are nested records described by their own overloads. An
    // absent configuration is written as null, while an absent RootFS is left out.
    return record<R>("types.ImageInspection", CR_F(R, ID, "Id"), CR_F(R, Parent), CR_F(R, Comment), CR_F(R, Created),
                     CR_F(R, Container), CR_F(R, ContainerConfig), CR_F(R, DockerVersion), CR_F(R, Author),
                     CR_F(R, Config), CR_F(R, Architecture), CR_F(R, Os), CR_F(R, OsVersion, omitempty),
                     CR_F(R, Size), CR_F(R, VirtualSize), CR_F(R, RootFS, omitempty));
}

#undef CR_F

// Namespace name rule.
inline constexpr const char* ValidRegex = "^[a-z0-9][a-z0-9_-]{2,28}[a-z0-9]$";

}  // namespace cr::svc
