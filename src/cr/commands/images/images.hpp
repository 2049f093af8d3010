#pragma once
// `image-list` (alias `images`): the account's images, one row per
// repository:tag, as a table, as bare repository:tag lines (`--quiet`) or
// through a user template (`--format`). Also the age, size and template-error
// texts that the token commands share.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cr/commands/common/command.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/service/records/registry.hpp>

namespace cr::svc {
class RegistryClient;
}

namespace cr::cmd {

// The clock that relative ages are measured against; tests pass a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SystemClock();

// Whether the plug-in targets a staging environment or the global registry
// (the only places where the provider's public images can be listed).
using RegistryScopeProbe = std::function<bool(fw::PluginContext&)>;
RegistryScopeProbe DefaultStageOrGlobalProbe();

struct SecurityStatus {
    std::string Status;               // raw status word (`outputRawSecurityStatus`)
    std::int64_t IssueCount = 0;      // the image's issue count
    std::int64_t ExemptionCount = 0;  // the image's exempted issue count
};

// One row of the image list; also the data of `--format` templates.
struct ImageListItem {
    std::string Repository;  // host/namespace/repo, the part before the colon
    std::string Tag;
    std::string Digest;  // shortened by `truncid` unless --no-trunc
    std::int64_t Created = 0;
    std::int64_t Size = 0;
    std::string Namespace;  // second path element when the repository has at least three
    cmd::SecurityStatus SecurityStatus;
};

inline auto cr_describe(const SecurityStatus*) {
    using namespace cr::lib::json;
    return record<SecurityStatus>("commands.SecurityStatus", field("Status", &SecurityStatus::Status),
                                  field("IssueCount", &SecurityStatus::IssueCount),
                                  field("ExemptionCount", &SecurityStatus::ExemptionCount));
}
inline auto cr_describe(const ImageListItem*) {
    using namespace cr::lib::json;
    using R = ImageListItem;
    return record<R>("commands.ImageListItem", field("Repository", &R::Repository), field("Tag", &R::Tag),
                     field("Digest", &R::Digest), field("Created", &R::Created), field("Size", &R::Size),
                     field("Namespace", &R::Namespace), field("SecurityStatus", &R::SecurityStatus));
}

using ImagesSlice = std::vector<ImageListItem>;

// Sorts by repository, then tag, comparing bytes.
void SortImagesSlice(ImagesSlice& rows);

// Drops a leading "sha256:" and keeps at most 12 characters.
std::string truncid(std::string_view id);

// The untranslated status word of an image from its trimmed `Vulnerable`
// value and issue count: "N Issues", "1 Issue", "No Issues" or "Scanning...".
std::string outputRawSecurityStatus(std::string_view vulnerable, std::int64_t issue_count);

// The translated, coloured SECURITY STATUS cell of a row.
std::string outputTranslatedColouredSecurityStatus(const SecurityStatus& status);

// "3 days ago", "23 hours from now", "a long while ago", ... for an instant
// `unix_seconds` after the epoch, measured from `now`.
std::string RelativeAge(std::int64_t unix_seconds, std::chrono::system_clock::time_point now);

// Decimal size text: "5 B", "1.5 kB", "12 MB", "1000 kB".
std::string DecimalSize(std::int64_t size);

struct BuildImageListResult {
    ImagesSlice rows;
    std::optional<std::string> error;  // translated, when a tag name is malformed
};

// Flattens the server's image records into rows (unsorted). A name that does
// not split into exactly two pieces at ':' fails with CRC0028E.
BuildImageListResult buildImageList(const std::vector<svc::ListedImage>& images, bool no_trunc);

// The CRC0082E / CRC0083E failure texts of a --format template.
std::string TemplateParseErrorText(std::string_view format, std::string_view error);
std::string TemplateExecErrorText(std::string_view format, std::string_view error);

class ImageList {
public:
    ImageList(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api, Clock clock = SystemClock(),
              RegistryScopeProbe stage_or_global = DefaultStageOrGlobalProbe());
    void Run(const lib::cli::Context& c);

    fw::terminal::UI& ui;
    fw::PluginContext& context;
    svc::RegistryClient& API;

private:
    struct Includes {
        bool listOstrel = false;
        bool listThirdParty = false;
    };
    Includes handleIncludes(bool include_ostrel);
    void handlePublicMessage(bool include_ostrel, std::size_t image_count);
    void writeFormattedOutput(const ImagesSlice& rows, const std::string& format);
    void writeQuietOutput(const ImagesSlice& rows);
    void writeNormalOutput(const ImagesSlice& rows);

    Clock m_clock;
    RegistryScopeProbe m_stage_or_global;
    std::optional<bool> m_stage_or_global_cached;
};

void RunImageList(const lib::cli::Context& c, Env& env);

}  // namespace cr::cmd
