#pragma once
// Wire records of the registry API.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cr::svc {

// An empty JSON object ({}), as used by port and volume sets.
struct EmptyObject {
    bool operator==(const EmptyObject&) const = default;
};

struct AuthResponse {
    bool IAMAuthz = false;  // "iam_authz"
};

struct NamespaceAddResponse {
    std::string Namespace;  // "namespace"
};

// A JSON array of namespace names.
using NamespaceListResponse = std::vector<std::string>;

struct PlanResponse {
    std::string Plan;  // "plan"
};

// Megabytes; both members are always written.
struct QuotaResponse {
    std::uint64_t Traffic = 0;  // "traffic"
    std::uint64_t Store = 0;    // "store"
};

struct QuotaAPIResponse {
    std::optional<QuotaResponse> Usage;  // "usage", left out when absent
    std::optional<QuotaResponse> Limit;  // "limit"
};

struct TokenAddResponse {
    std::string Token;  // "token"
};

struct TokenClaims {
    std::string ID;  // "jti"
};

struct ImageRemoveResponse {
    std::string Untagged;  // "Untagged"
};

struct RemoteAPIImage {
    std::string ID;                                           // "Id"
    std::string ParentID;                                     // "ParentId"
    std::map<std::string, std::vector<std::string>> DigestTags;  // "DigestTags"
    std::vector<std::string> RepoTags;                        // "RepoTags"
    std::vector<std::string> RepoDigests;                     // "RepoDigests"
    std::int64_t Created = 0;                                 // "Created"
    std::int64_t Size = 0;                                    // "Size"
    std::int64_t VirtualSize = 0;                             // "VirtualSize"
    std::map<std::string, std::string> Labels;                // "Labels"
    std::string Vulnerable;
    std::int64_t VulnerabilityCount = 0;
    std::int64_t ConfigurationIssueCount = 0;
    std::int64_t IssueCount = 0;
    std::int64_t ExemptIssueCount = 0;
};

struct TokenDoc {
    std::string ID;              // "_id"
    std::string Owner;           // "owner"
    std::string Token;           // "token"
    std::string EncryptedToken;  // "encrypted_token", omitempty
    std::int64_t Expiry = 0;     // "expiry", omitempty; 0 = does not expire
    bool Revoked = false;        // "revoked", omitempty
    std::string SecondaryOwner;  // "secondary_owner", omitempty
    bool ReadOnly = false;       // "readonly", omitempty

    bool IsEncrypted() const { return Token.empty() && !EncryptedToken.empty(); }
};

struct ListTokensResp {
    std::vector<TokenDoc> Tokens;  // "tokens"
};

struct HealthConfig {
    std::vector<std::string> Test;  // each omitempty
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
    std::map<std::string, EmptyObject> ExposedPorts;  // omitempty
    bool Tty = false;
    bool OpenStdin = false;
    bool StdinOnce = false;
    std::vector<std::string> Env;
    std::vector<std::string> Cmd;
    std::optional<HealthConfig> Healthcheck;  // omitempty
    bool ArgsEscaped = false;                 // omitempty
    std::string Image;
    std::map<std::string, EmptyObject> Volumes;
    std::string WorkingDir;
    std::vector<std::string> Entrypoint;
    bool NetworkDisabled = false;  // omitempty
    std::string MacAddress;        // omitempty
    std::vector<std::string> OnBuild;
    std::map<std::string, std::string> Labels;
    std::string StopSignal;                  // omitempty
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
    std::string Created;
    std::string Container;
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

// Namespace name rule.
inline constexpr const char* ValidRegex = "^[a-z0-9][a-z0-9_-]{2,28}[a-z0-9]$";

}  // namespace cr::svc
