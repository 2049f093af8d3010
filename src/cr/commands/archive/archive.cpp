#include <cr/commands/archive/archive.hpp>

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include <cr/commands/common/helpers.hpp>
#include <cr/commands/login/exec.hpp>
#include <cr/commands/login/login.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/curl_transport.hpp>
#include <cr/framework/rest/http.hpp>
#include <cr/framework/rest/trace_transport.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/terminal/prompt.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/archive/archive.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/text/base64.hpp>
#include <cr/service/core/corvell_client.hpp>
#include <cr/service/regions/regions.hpp>
#include <cr/service/registry/registry_client.hpp>

namespace cr::cmd {
namespace {

namespace fs = std::filesystem;
using fw::terminal::AdvisoryColor;
using fw::terminal::CommandColor;
using fw::terminal::EntityNameColor;
using i18n::T;

// Removes a folder and everything in it when the scope ends, however it ends.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : m_path(std::move(path)) {}
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path m_path;
};

std::string errno_text(int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

bool read_file(const fs::path& path, std::string& data, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "open " + path.string() + ": " + errno_text(errno);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        error = "read " + path.string() + ": " + errno_text(errno);
        return false;
    }
    data = s.str();
    return true;
}

// "<scheme>://<host>" of an absolute URI, nothing when it has no scheme or host.
std::optional<std::string> scheme_and_host(const std::string& uri) {
    auto sep = uri.find("://");
    if (sep == std::string::npos || sep == 0) {
        return std::nullopt;
    }
    std::string scheme = uri.substr(0, sep);
    for (char ch : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
            return std::nullopt;
        }
    }
    std::string rest = uri.substr(sep + 3);
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string::npos) {
        host.erase(0, at + 1);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    return scheme + "://" + host;
}

std::string outside_error(const std::string& path) { return path + ": path leads outside the archive folder"; }

// Runs one docker step, saying each output line as it arrives.
std::optional<std::string> run_docker(fw::terminal::UI& ui, const std::string& docker,
                                      std::vector<std::string> args) {
    ProcessSpec spec;
    spec.path = docker;
    spec.args = std::move(args);
    spec.on_line = [&ui](std::string_view line) { ui.Say(line); };
    return execCommand()(spec).error;
}

// Regular files and values files under `dir`, in lexical order of names.
std::optional<std::string> walk_chart(const fs::path& root, const fs::path& dir, const std::string& prefix,
                                      lib::TarGzWriter& writer, bool& found) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        return "open " + dir.string() + ": " + ec.message();
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const fs::path path = dir / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            return "lstat " + path.string() + ": " + errno_text(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto err = walk_chart(root, path, prefix, writer, found)) {
                return err;
            }
            continue;
        }
        const std::string text = path.string();
        if (text.size() >= 11 && text.compare(text.size() - 11, 11, "values.yaml") == 0) {
            std::string error;
            auto updated = updateValuesYaml(path, prefix, error);
            if (!error.empty()) {
                return "Error updating values.yaml: " + error;
            }
            if (updated) {
                found = true;
            }
        }
        if (!S_ISREG(st.st_mode)) {
            continue;
        }
        if (auto err = writer.AddFile(fs::relative(path, root).generic_string(), path)) {
            return err;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string NewUUID() {
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            abort_with("getrandom: " + errno_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::optional<std::uintmax_t> updateValuesYaml(const fs::path& path, const std::string& prefix, std::string& error) {
    static const RE2 k_repository(R"((\s+repository:\s+)([[:ascii:]]+))");
    std::string data;
    if (!read_file(path, data, error)) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = data.find('\n', start);
        lines.push_back(data.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    bool changed = false;
    for (auto& line : lines) {
        std::string key;
        std::string value;
        if (!RE2::PartialMatch(line, k_repository, &key, &value)) {
            continue;
        }
        std::string updated;
        if (value.front() == '"' && value.back() == '"') {
            value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
            updated = "\"" + prefix + "/" + value + "\"";
        } else {
            updated = prefix + "/" + value;
        }
        line = key + updated;
        changed = true;
    }
    if (!changed) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file || !file.write(out.data(), static_cast<std::streamsize>(out.size())) || !file.flush()) {
        error = "write " + path.string() + ": " + errno_text(errno);
        return std::nullopt;
    }
    return out.size();
}

fs::path updateChartManifest(const std::string& chart_archive, const fs::path& unpack_dir, const std::string& prefix,
                             std::string& error) {
    const std::string id = NewUUID();
    const fs::path chart_dir = unpack_dir / id;
    const fs::path new_archive = unpack_dir / (id + ".tgz");
    RemoveOnExit remove_chart_dir(chart_dir);

    auto source = lib::JoinInside(unpack_dir, chart_archive);
    if (!source) {
        error = outside_error(chart_archive);
        return {};
    }
    if (auto err = lib::UnpackTar(*source, chart_dir)) {
        error = *err;
        return {};
    }
    auto writer = lib::TarGzWriter::Create(new_archive, error);
    if (!writer) {
        return {};
    }
    bool found = false;
    if (auto err = walk_chart(chart_dir, chart_dir, prefix, *writer, found)) {
        error = *err;
        return {};
    }
    if (!found) {
        error = "Did not find a values.yaml file containing image.repository attribute";
        return {};
    }
    if (auto err = writer->Close()) {
        error = *err;
        return {};
    }
    return new_archive;
}

LoadKVXArchive::LoadKVXArchive(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api,
                               std::function<std::string(fw::PluginContext&)> registry_dns,
                               std::shared_ptr<fw::Transport> client)
    : ui(ui), context(context), API(api), client(std::move(client)), m_registry_dns(std::move(registry_dns)) {
    if (!this->client) {
        this->client = fw::NewTraceLoggingTransport(fw::DefaultTransport());
    }
    if (!m_registry_dns) {
        m_registry_dns = [](fw::PluginContext& ctx) { return svc::GetRegistryDNS(ctx); };
    }
}

void LoadKVXArchive::Run(const lib::cli::Context& c) {
    const std::string docker = CheckDockerCommand(c, context, ui);

    const std::string archive = c.String("archive");
    const std::string ns = c.String("namespace");
    const std::string chartmuseum_uri = c.String("chartmuseum-uri");
    const std::string chartmuseum_user = c.String("chartmuseum-user");
    std::string chartmuseum_password = c.String("chartmuseum-password");
    if (ns.empty() || archive.empty()) {
        FailWithUsage(c, ui);
    }

    if (!chartmuseum_uri.empty()) {
        bool healthy = false;
        if (auto base = scheme_and_host(chartmuseum_uri)) {
            fw::HttpRequest request;
            request.method = "GET";
            request.url = *base + "/health";
            request.timeout = fw::LimitedTimeout(fw::k_auxiliary_request_timeout);
            auto answer = client->RoundTrip(request);
            healthy = !answer.error && answer.response && answer.response->status_code == 200;
            if (!healthy && answer.error) {
                fw::Logger().Print("ChartMuseum health check failed: " + answer.error->text);
            }
        }
        if (!healthy) {
            FailWithError(T("CRC0564E", {{"URI", EntityNameColor(chartmuseum_uri)}}), ui);
        }
        if (!chartmuseum_user.empty() && chartmuseum_password.empty()) {
            fw::terminal::PromptOptions options;
            options.Required = true;
            options.HideInput = true;
            if (ui.Prompt(T("CRC0566I"), options).Resolve(&chartmuseum_password)) {
                FailWithError(T("CRC0567E"), ui);
            }
        }
    }

    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) {
        FailWithError("getwd: " + ec.message(), ui);
    }
    const std::string registry = m_registry_dns(context);
    const std::string id = NewUUID();
    const fs::path import_dir = cwd / "kvx-import";
    const fs::path charts_dir = import_dir / "charts";
    const fs::path unpack_dir = import_dir / id;
    fs::create_directories(charts_dir, ec);  // a failure shows up when the folder is used

    auto namespaces = API.ListNamespaces(context);
    if (!namespaces.errors.empty()) {
        WriteCorvellErrors(ui, namespaces.errors);
        abort_with();
    }
    if (std::find(namespaces.value.begin(), namespaces.value.end(), ns) == namespaces.value.end()) {
        FailWithError(T("CRC0552E", {{"Namespace", EntityNameColor(ns)}, {"Registry", EntityNameColor(registry)}}),
                      ui);
    }

    ui.Say(T("CRC0553I", {{"TmpDir", EntityNameColor(unpack_dir.string())}}));
    RemoveOnExit remove_unpack_dir(unpack_dir);

    if (auto err = lib::UnpackTar(archive, unpack_dir)) {
        FailWithError(*err, ui);
    }
    std::string manifest_text;
    std::string error;
    if (!read_file(unpack_dir / "manifest.json", manifest_text, error)) {
        FailWithError(error, ui);
    }
    KVXManifest manifest;
    if (auto err = lib::json::Unmarshal(manifest_text, manifest)) {
        FailWithError(*err, ui);
    }

    const std::size_t images = manifest.Images.size();
    const std::size_t charts = manifest.Charts.size();
    ui.Say(T("CRC0555I", {{"NumImages", AdvisoryColor(std::to_string(images))},
                          {"ImageNoun", T(images == 1 ? "CRC0569I" : "CRC0570I")},
                          {"NumCharts", AdvisoryColor(std::to_string(charts))},
                          {"ChartNoun", T(charts == 1 ? "CRC0571I" : "CRC0572I")}}));

    for (const auto& image : manifest.Images) {
        const std::string local_tag = image.Image + ":" + image.Tag;
        const std::string remote_tag = registry + "/" + ns + "/" + image.Image + ":" + image.Tag;
        auto image_archive = lib::JoinInside(unpack_dir, image.Archive);
        if (!image_archive) {
            FailWithError(outside_error(image.Archive), ui);
        }
        ui.Say(T("CRC0556I", {{"LocalTag", EntityNameColor(local_tag)}, {"RemoteTag", EntityNameColor(remote_tag)}}));
        if (auto err = run_docker(ui, docker, {"load", "-i", image_archive->string()})) {
            FailWithError(*err, ui);
        }
        if (auto err = run_docker(ui, docker, {"tag", local_tag, remote_tag})) {
            FailWithError(*err, ui);
        }
        if (auto err = run_docker(ui, docker, {"push", remote_tag})) {
            fw::Logger().Print("docker push failed: " + *err);
            FailWithError(T("CRC0558E", {{"VxCrLogin", CommandColor(T("CRC0041I"))}}), ui);
        }
        ui.Say("");
    }

    const std::string prefix = registry + "/" + ns;
    for (const auto& chart : manifest.Charts) {
        fs::path rewritten = updateChartManifest(chart.Archive, unpack_dir, prefix, error);
        if (!error.empty()) {
            FailWithError(error, ui);
        }
        ui.Say(T("CRC0557I", {{"ChartName", EntityNameColor(chart.Archive)},
                              {"Location", EntityNameColor(charts_dir.string())}}));
        auto copy = lib::JoinInside(import_dir, chart.Archive);
        if (!copy) {
            FailWithError(outside_error(chart.Archive), ui);
        }
        std::string bytes;
        if (!read_file(rewritten, bytes, error)) {
            FailWithError(error, ui);
        }
        {
            std::ofstream out(*copy, std::ios::binary | std::ios::trunc);
            if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
                FailWithError("open " + copy->string() + ": " + errno_text(errno), ui);
            }
        }
        fs::permissions(*copy, static_cast<fs::perms>(0755), ec);

        if (!chartmuseum_uri.empty()) {
            ui.Say(T("CRC0568I", {{"Chart", EntityNameColor(chart.Archive)}}));
            fw::HttpRequest request;
            request.method = "POST";
            request.url = chartmuseum_uri + "/api/charts";
            request.body = std::move(bytes);
            // A stalled ChartMuseum must not hang the command.
            request.timeout = fw::LimitedTimeout(svc::CorvellTimeout);
            if (!chartmuseum_user.empty()) {
                request.header.Set("Authorization", lib::BasicAuthorization(chartmuseum_user, chartmuseum_password));
            }
            auto answer = client->RoundTrip(request);
            std::optional<std::string> upload_error;
            if (answer.error) {
                upload_error = "Post \"" + request.url + "\": " + answer.error->text;
            } else if (!answer.response) {
                upload_error = "no response";
            } else if (answer.response->status_code != 201) {
                upload_error = answer.response->status;
            }
            if (upload_error) {
                FailWithError(T("CRC0565E", {{"Error", *upload_error}}), ui);
            }
        }
        ui.Say("");
    }
    ui.Ok();
}

void RunLoadKVXArchive(const lib::cli::Context& c, Env& env) {
    auto api = svc::NewCorvellAPIClient(env.context);
    LoadKVXArchive(env.ui, env.context, *api).Run(c);
}

}  // namespace cr::cmd
