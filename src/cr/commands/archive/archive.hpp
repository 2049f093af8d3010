#pragma once
// `kvx-archive-load`: imports a downloaded KVX archive (images and Helm
// charts listed by its manifest) into a registry namespace through the local
// `docker`, rewrites the charts' image repositories and optionally uploads
// them to a ChartMuseum.
#include <cr/commands/common/command.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cr/lib/jsonenc/record.hpp>

namespace cr::fw {
class Transport;
}

namespace cr::cmd {

struct KVXChart {
    std::string Archive;
    std::vector<std::string> Images;
};
struct KVXImage {
    std::string Image;
    std::string Tag;
    std::string Archive;
};
struct KVXManifest {
    std::string ManifestRevision;
    std::vector<KVXChart> Charts;
    std::vector<KVXImage> Images;
};
inline auto cr_describe(const KVXChart*) {
    using namespace cr::lib::json;
    return record<KVXChart>("commands.Chart", field("Archive", &KVXChart::Archive, "archive"),
                            field("Images", &KVXChart::Images, "images"));
}
inline auto cr_describe(const KVXImage*) {
    using namespace cr::lib::json;
    return record<KVXImage>("commands.Image", field("Image", &KVXImage::Image, "image"),
                            field("Tag", &KVXImage::Tag, "tag"), field("Archive", &KVXImage::Archive, "archive"));
}
inline auto cr_describe(const KVXManifest*) {
    using namespace cr::lib::json;
    return record<KVXManifest>("commands.KVXManifest",
                               field("ManifestRevision", &KVXManifest::ManifestRevision, "manifest-revision"),
                               field("Charts", &KVXManifest::Charts, "charts"),
                               field("Images", &KVXManifest::Images, "images"));
}

class LoadKVXArchive : public ServiceCommand<svc::RegistryClient> {
public:
    // `registry_dns` gives the registry host (GetRegistryDNS when empty);
    // `chartmuseum` carries the ChartMuseum requests (the tracing transport
    // over the default one when null).
    LoadKVXArchive(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api,
                   std::function<std::string(fw::PluginContext&)> registry_dns = {},
                   std::shared_ptr<fw::Transport> chartmuseum = nullptr);
    void Run(const lib::cli::Context& c);

private:
    std::function<std::string(fw::PluginContext&)> m_registry_dns;
    std::shared_ptr<fw::Transport> m_chartmuseum;
};

// A version-4 UUID from the system's random source, in its 36-character form.
std::string NewUUID();

// Points every indented `repository:` line of the values file at `prefix`.
// Returns the new size when the file changed, nothing when no line matched;
// `error` is set on a read or write failure.
std::optional<std::uintmax_t> updateValuesYaml(const std::filesystem::path& path, const std::string& prefix,
                                               std::string& error);

// A chart's name and version as its Chart.yaml gives them (empty when absent).
struct ChartInfo {
    std::string name;
    std::string version;
};

// Repacks the chart archive `chart_archive` (relative to `unpack_dir`) with
// its values files rewritten; returns the new archive's path, or sets `error`.
// The same chart gives the same bytes. `info`, when given, receives the
// chart's name and version.
std::filesystem::path updateChartManifest(const std::string& chart_archive, const std::filesystem::path& unpack_dir,
                                          const std::string& prefix, std::string& error, ChartInfo* info = nullptr);

}  // namespace cr::cmd
