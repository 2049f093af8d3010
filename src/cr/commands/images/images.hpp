#pragma once
// `image-list` (alias `images`): the account's images, one row per
// repository:tag, as a table, as bare repository:tag lines (`--quiet`) or
// through a user template (`--format`).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cr/commands/common/command.hpp>
#include <cr/commands/common/format.hpp>
#include <cr/lib/gofmt/value.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/service/records/registry.hpp>

namespace cr::cmd {

// Whether the plug-in targets a staging environment or the global registry
// (the only places where the provider's public images can be listed).
using RegistryScopeProbe = std::function<bool(fw::PluginContext&)>;
RegistryScopeProbe DefaultStageOrGlobalProbe();

struct SecurityStatus {
    std::string Status;               // raw status word (`outputRawSecurityStatus`)
    // Counts are `int` to templates (`{{printf "%T" .SecurityStatus.IssueCount}}`).
    lib::gofmt::NativeInt IssueCount = 0;      // the image's issue count
    lib::gofmt::NativeInt ExemptionCount = 0;  // the image's exempted issue count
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

// The untranslated status word of an image from its trimmed `Vulnerable`
// value and issue count: "N Issues", "1 Issue", "No Issues" or "Scanning...".
std::string outputRawSecurityStatus(std::string_view vulnerable, std::int64_t issue_count);

// The translated, coloured SECURITY STATUS cell of a row.
std::string outputTranslatedColouredSecurityStatus(const SecurityStatus& status);

struct BuildImageListResult {
    ImagesSlice rows;
    std::optional<std::string> error;  // translated, when a tag name is malformed
};

// Flattens the server's image records into rows (unsorted). A name that does
// not split into exactly two pieces at ':' fails with CRC0028E.
BuildImageListResult buildImageList(const std::vector<svc::ListedImage>& images, bool no_trunc);

class ImageList : public ServiceCommand<svc::RegistryClient> {
public:
    ImageList(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api, Clock clock = SystemClock(),
              RegistryScopeProbe stage_or_global = DefaultStageOrGlobalProbe());
    void Run(const lib::cli::Context& c);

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

}  // namespace cr::cmd
