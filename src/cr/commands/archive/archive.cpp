#include <cr/commands/archive/archive.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <re2/re2.h>

#include <cr/commands/common/colors.hpp>
#include <cr/commands/common/docker.hpp>
#include <cr/commands/common/helpers.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/process/interrupt.hpp>
#include <cr/framework/process/process.hpp>
#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/curl_transport.hpp>
#include <cr/framework/rest/http.hpp>
#include <cr/framework/rest/request.hpp>
#include <cr/framework/rest/trace_transport.hpp>
#include <cr/framework/terminal/progress.hpp>
#include <cr/framework/terminal/prompt.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/archive/archive.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/text/base64.hpp>
#include <cr/lib/text/strings.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/core/corvell_client.hpp>
#include <cr/service/regions/regions.hpp>
#include <cr/service/registry/registry_client.hpp>

namespace cr::cmd {
namespace {

namespace fs = std::filesystem;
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

// Ends the command the way a stop signal ends the import: status 2, the
// unpack folder removed while the stack unwinds.
void stop_if_interrupted() {
    static constexpr const char* k_interrupted_status = "2";
    if (fw::process::InterruptScope::Take() != 0) {
        abort_with(k_interrupted_status);
    }
}

bool read_file(const fs::path& path, std::string& data, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "open " + path.string() + ": " + lib::ErrnoText(errno);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        error = "read " + path.string() + ": " + lib::ErrnoText(errno);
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

std::string outside_error(const std::string& path) {
    return lib::SafeLine(path) + ": path leads outside the archive folder";
}

// Makes the folder `path` with `mode`, or accepts it as found when it is a
// real folder of this user. Returns why it cannot be used; a failure to create
// it is left to show when the folder is used.
std::optional<std::string> use_folder(const fs::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
        return path.string() + ": is a symbolic link; remove it or run the command in another folder";
    }
    if (!S_ISDIR(st.st_mode)) {
        return path.string() + ": not a directory";
    }
    if (st.st_uid != ::geteuid()) {
        return path.string() + ": belongs to another user";
    }
    return std::nullopt;
}

// Writes `bytes` as the file `relative` below `base`, replacing an existing
// file, with mode 0755; a symbolic link below `base` is never followed.
std::optional<std::string> write_below(const fs::path& base, const std::string& relative, const std::string& bytes) {
    const auto opened = lib::OpenBelow(base, relative, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (!opened) {
        return opened.error().message();
    }
    const int fd = *opened;
    const fs::path path = base / relative;
    const auto fail = [&](const char* what) {
        const int err = errno;
        ::close(fd);
        return std::string(what) + " " + path.string() + ": " + lib::ErrnoText(err);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail("stat");
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return "open " + path.string() + ": not a regular file";
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail("write");
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fchmod(fd, 0755) != 0) {
        return fail("chmod");
    }
    if (::close(fd) != 0) {
        return "close " + path.string() + ": " + lib::ErrnoText(errno);
    }
    return std::nullopt;
}

// Whether `tag` follows the tag grammar: a word character, then up to 127
// word characters, points and hyphens.
bool is_tag(std::string_view tag) {
    static const RE2 k_tag(R"([\w][\w.-]{0,127})");
    return RE2::FullMatch(re2::StringPiece(tag.data(), tag.size()), k_tag);
}

// Checks every image of the manifest before docker sees any: the tag follows
// the tag grammar and both the local and the remote tag are image names (so
// that none can be read as an option). Returns the error naming the entry.
std::optional<std::string> check_manifest_images(const KVXManifest& manifest, const std::string& remote_prefix) {
    for (std::size_t i = 0; i < manifest.Images.size(); ++i) {
        const KVXImage& image = manifest.Images[i];
        const std::string entry = "manifest.json: images[" + std::to_string(i) + "]: ";
        if (!is_tag(image.Tag)) {
            return entry + "tag " + lib::gofmt::Quote(image.Tag) + " is not a valid tag";
        }
        for (const std::string& name : {image.Image + ":" + image.Tag, remote_prefix + image.Image + ":" + image.Tag}) {
            if (ValidateImageName(name)) {
                return entry + lib::gofmt::Quote(name) + " is not a valid image name";
            }
        }
    }
    return std::nullopt;
}

// How a docker step failed: the runner's error ("exit status 1") and the last
// lines docker wrote on standard error, terminal-safe.
struct DockerFailure {
    std::string error;
    std::vector<std::string> reason;
};

// At most this many of docker's last lines of standard error are shown.
constexpr std::size_t k_reason_lines = 10;

std::vector<std::string> last_lines(const std::string& text, bool cut) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        const bool partial = cut && start == 0;  // the kept tail may start inside a line
        start = end + 1;
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!partial && !lib::TrimASCIISpace(line).empty()) {
            lines.push_back(lib::SafeLine(line));
        }
    }
    if (lines.size() > k_reason_lines) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(k_reason_lines));
    }
    return lines;
}

// Whether docker's reason says the registry did not accept its credentials,
// which a new login can mend (a refusal of another kind, such as a quota,
// cannot).
bool is_authentication_error(const std::vector<std::string>& reason) {
    for (const std::string& line : reason) {
        const std::string lower = lib::ToLowerASCII(line);
        for (const char* sign : {"unauthorized", "authentication required", "no basic auth credentials",
                                 "incorrect username or password"}) {
            if (lower.find(sign) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// `head`, then docker's reason, one line each.
std::string with_reason(std::string head, const DockerFailure& failure) {
    for (const std::string& line : failure.reason) {
        head += "\n" + line;
    }
    return head;
}

// docker counts down before it retries a layer, one line a second
// ("<layer>: Retrying in 5 seconds"). Only the first line of each countdown is
// said; on a terminal the countdown goes on in the status line.
class RetryCountdown {
public:
    RetryCountdown(fw::terminal::UI& ui, int status_fd) : m_ui(ui), m_status(status_fd) {}

    void Line(std::string_view line) {
        static const RE2 k_retry(R"((\S+): Retrying in (\d+) seconds?)");
        std::string layer;
        int seconds = 0;
        if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), k_retry, &layer, &seconds)) {
            const auto [at, fresh] = m_countdowns.try_emplace(layer, seconds);
            const bool next_attempt = fresh || seconds >= at->second;
            at->second = seconds;
            if (!next_attempt) {
                m_status.Draw(line);
                return;
            }
        }
        m_status.Clear();
        m_ui.Say(lib::SafeLine(line));
    }

private:
    fw::terminal::UI& m_ui;
    fw::terminal::StatusLine m_status;
    std::map<std::string, int> m_countdowns;  // layer -> seconds last announced
};

// Runs one docker step, saying each output line as it arrives.
std::optional<DockerFailure> run_docker(fw::terminal::UI& ui, int status_fd, const std::string& docker,
                                        std::vector<std::string> args) {
    RetryCountdown countdown(ui, status_fd);
    fw::process::ProcessOptions options;
    options.path = docker;
    options.args = std::move(args);
    options.keep_stderr = true;
    options.on_line = [&countdown](std::string_view line) { countdown.Line(line); };
    const fw::process::ProcessResult result = fw::process::execCommand()(options);
    if (auto err = ErrorText(result.outcome)) {
        return DockerFailure{*err, last_lines(result.error_output, result.error_output_cut)};
    }
    return std::nullopt;
}

// Regular files and values files under `dir`, in lexical order of names;
// `values_files` gathers the values files seen (relative to `root`).
std::optional<std::string> walk_chart(const fs::path& root, const fs::path& dir, const std::string& prefix,
                                      lib::TarGzWriter& writer, bool& found, std::vector<std::string>& values_files) {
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
            return "lstat " + path.string() + ": " + lib::ErrnoText(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto err = walk_chart(root, path, prefix, writer, found, values_files)) {
                return err;
            }
            continue;
        }
        const std::string text = path.string();
        if (text.size() >= 11 && text.compare(text.size() - 11, 11, "values.yaml") == 0) {
            values_files.push_back(fs::relative(path, root).generic_string());
            std::string error;
            auto updated = updateValuesYaml(path, prefix, error);
            if (!error.empty()) {
                return "Error updating values.yaml: " + error;
            }
            if (updated) {
                found = true;
                // The rewritten file keeps its time from the chart: the same
                // chart gives the same archive on every run.
                const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
                ::utimensat(AT_FDCWD, path.c_str(), times, 0);
                if (::lstat(path.c_str(), &st) != 0) {
                    return "lstat " + path.string() + ": " + lib::ErrnoText(errno);
                }
            }
        }
        if (!S_ISREG(st.st_mode)) {
            continue;
        }
        if (auto added = writer.AddFile(fs::relative(path, root).generic_string(), path); !added) {
            return added.error().message();
        }
    }
    return std::nullopt;
}

// The body of a ChartMuseum refusal.
struct ChartMuseumError {
    std::string Error;
};
inline auto cr_describe(const ChartMuseumError*) {
    using namespace cr::lib::json;
    return record<ChartMuseumError>("commands.ChartMuseumError", field("Error", &ChartMuseumError::Error, "error"));
}

// ChartMuseum's own message in a refusal ({"error": "..."}), else its status line.
std::string chartmuseum_message(const fw::HttpResponse& response) {
    ChartMuseumError refusal;
    if (lib::json::Unmarshal(response.body, refusal) && !refusal.Error.empty()) {
        return refusal.Error;
    }
    return response.status;
}

// Whether ChartMuseum holds the chart `info` names with exactly `bytes`:
// it serves a stored chart as <uri>/charts/<name>-<version>.tgz.
bool same_chart_present(fw::Transport& chartmuseum, const std::string& uri, const std::string& user,
                        const std::string& password, const ChartInfo& info, const std::string& bytes) {
    if (info.name.empty() || info.version.empty()) {
        return false;
    }
    fw::HttpRequest request;
    request.method = "GET";
    request.url = uri + "/charts/" + fw::PathEscape(info.name + "-" + info.version + ".tgz");
    request.timeout = fw::LimitedTimeout(svc::CorvellTimeout);
    request.redirects = fw::RedirectPolicy::SameOrigin;
    if (!user.empty()) {
        request.header.Set("Authorization", lib::BasicAuthorization(user, password));
    }
    auto answer = chartmuseum.RoundTrip(request);
    return !answer.error && answer.response && answer.response->status_code == 200 && answer.response->body == bytes;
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
            abort_with("getrandom: " + lib::ErrnoText(errno));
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
        error = "write " + path.string() + ": " + lib::ErrnoText(errno);
        return std::nullopt;
    }
    return out.size();
}

namespace {

// The value of the top-level key `key` in a chart's Chart.yaml text (quotes and
// a trailing comment removed), empty when absent.
std::string chart_field(const std::string& yaml, std::string_view key) {
    std::size_t start = 0;
    while (start < yaml.size()) {
        std::size_t end = yaml.find('\n', start);
        if (end == std::string::npos) {
            end = yaml.size();
        }
        std::string_view line(yaml.data() + start, end - start);
        start = end + 1;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
            continue;
        }
        std::string_view value = line.substr(key.size() + 1);
        if (auto hash = value.find(" #"); hash != std::string_view::npos) {
            value = value.substr(0, hash);
        }
        value = lib::TrimASCIISpace(value);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
    }
    return {};
}

// Name and version of the chart unpacked in `chart_dir` (its Chart.yaml at the
// top or in the first folder that has one).
ChartInfo read_chart_info(const fs::path& chart_dir) {
    std::vector<fs::path> candidates{chart_dir / "Chart.yaml"};
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(chart_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            folders.push_back(it->path());
        }
    }
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        candidates.push_back(folder / "Chart.yaml");
    }
    for (const auto& candidate : candidates) {
        struct stat st {};
        std::string yaml;
        std::string ignored;
        if (::lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20) &&
            read_file(candidate, yaml, ignored)) {
            return ChartInfo{chart_field(yaml, "name"), chart_field(yaml, "version")};
        }
    }
    return {};
}

}  // namespace

fs::path updateChartManifest(const std::string& chart_archive, const fs::path& unpack_dir, const std::string& prefix,
                             std::string& error, ChartInfo* info) {
    const std::string id = NewUUID();
    const fs::path chart_dir = unpack_dir / id;
    const fs::path new_archive = unpack_dir / (id + ".tgz");
    RemoveOnExit remove_chart_dir(chart_dir);

    auto source = lib::JoinInside(unpack_dir, chart_archive);
    if (!source) {
        error = outside_error(chart_archive);
        return {};
    }
    if (auto unpacked = lib::UnpackTar(*source, chart_dir); !unpacked) {
        error = unpacked.error().message();
        return {};
    }
    auto created = lib::TarGzWriter::Create(new_archive);
    if (!created) {
        error = created.error().message();
        return {};
    }
    const std::unique_ptr<lib::TarGzWriter> writer = std::move(created).value();
    if (info != nullptr) {
        *info = read_chart_info(chart_dir);
    }
    bool found = false;
    std::vector<std::string> values_files;
    if (auto err = walk_chart(chart_dir, chart_dir, prefix, *writer, found, values_files)) {
        error = *err;
        return {};
    }
    if (!found) {
        error = "Did not find a values.yaml file containing image.repository attribute";
        if (values_files.empty()) {
            error += " (the chart has no values.yaml)";
        } else {
            std::string names;
            for (const auto& name : values_files) {
                names += (names.empty() ? "" : ", ") + name;
            }
            error += " (no indented repository line in " + names + ")";
        }
        return {};
    }
    if (auto closed = writer->Close(); !closed) {
        error = closed.error().message();
        return {};
    }
    return new_archive;
}

LoadKVXArchive::LoadKVXArchive(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api,
                               std::function<std::string(fw::PluginContext&)> registry_dns,
                               std::shared_ptr<fw::Transport> chartmuseum)
    : ServiceCommand(ui, context, api),
      m_registry_dns(std::move(registry_dns)),
      m_chartmuseum(std::move(chartmuseum)) {
    if (!m_chartmuseum) {
        m_chartmuseum = fw::NewTraceLoggingTransport(fw::DefaultTransport());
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
            request.redirects = fw::RedirectPolicy::SameOrigin;
            auto answer = m_chartmuseum->RoundTrip(request);
            healthy = !answer.error && answer.response && answer.response->status_code == 200;
            if (!healthy && answer.error) {
                fw::Logger().Print("ChartMuseum health check failed: " + answer.error->text);
            }
        }
        if (!healthy) {
            FailWithError(T("CRC0564E", {{"URI", EntityNameColor(fw::RedactedURL(chartmuseum_uri))}}), ui);
        }
        if (!chartmuseum_user.empty() && chartmuseum_password.empty()) {
            fw::terminal::PromptOptions options;
            options.Required = true;
            options.HideInput = true;
            if (!ui.Prompt(T("CRC0566I"), options).Resolve(&chartmuseum_password)) {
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
    // The import folder is private to this user; one found as a link, as
    // something other than a folder, or as another user's is not used.
    for (const auto& [folder, mode] : {std::pair{import_dir, 0700}, std::pair{charts_dir, 0755}}) {
        if (auto refused = use_folder(folder, static_cast<mode_t>(mode))) {
            FailWithError(*refused, ui);
        }
    }

    const std::vector<std::string> namespaces = ValueOrAbort(ui, API.ListNamespaces(context));
    if (std::find(namespaces.begin(), namespaces.end(), ns) == namespaces.end()) {
        FailWithError(T("CRC0552E", {{"Namespace", EntityNameColor(lib::SafeLine(ns))},
                                     {"Registry", EntityNameColor(lib::SafeLine(registry))}}),
                      ui);
    }

    // Transient progress goes to standard error when it is a terminal and no
    // trace lines could mix with it.
    const int status_fd = fw::terminal::StatusLineFd(ui, fw::Logger().IsNull());
    ui.Say(T("CRC0553I", {{"TmpDir", EntityNameColor(unpack_dir.string())}}));
    // An interrupt, a termination request or a closed session (SIGINT,
    // SIGTERM, SIGHUP) from here on stops a running docker child and then
    // the import at its next step; the unpack folder goes as on any other
    // way out.
    const fw::process::InterruptScope interrupts;
    // Made fresh here, so that what is removed on the way out is only ever this run's.
    if (::mkdir(unpack_dir.c_str(), 0700) != 0) {
        FailWithError("mkdir " + unpack_dir.string() + ": " + lib::ErrnoText(errno), ui);
    }
    RemoveOnExit remove_unpack_dir(unpack_dir);

    {
        const std::uintmax_t size = fs::file_size(archive, ec);
        fw::terminal::ByteProgress progress(status_fd, ec ? 0 : size);
        auto unpacked = lib::UnpackTar(archive, unpack_dir, [&](std::uint64_t read) {
            progress.Update(read);
            return fw::process::InterruptScope::Signal() == 0;
        });
        progress.Finish();
        stop_if_interrupted();
        if (!unpacked) {
            FailWithError(lib::SafeText(unpacked.error().message()), ui);
        }
    }
    std::string manifest_text;
    std::string error;
    if (!read_file(unpack_dir / "manifest.json", manifest_text, error)) {
        FailWithError(lib::SafeText(error), ui);
    }
    KVXManifest manifest;
    if (auto decoded = lib::json::Unmarshal(manifest_text, manifest); !decoded) {
        FailWithError(lib::SafeText(decoded.error().message()), ui);
    }
    const std::string prefix = registry + "/" + ns;
    if (auto err = check_manifest_images(manifest, prefix + "/")) {
        FailWithError(lib::SafeText(*err), ui);
    }

    const std::size_t images = manifest.Images.size();
    const std::size_t charts = manifest.Charts.size();
    ui.Say(T("CRC0555I", {{"NumImages", AdvisoryColor(std::to_string(images))},
                          {"ImageNoun", T(images == 1 ? "CRC0569I" : "CRC0570I")},
                          {"NumCharts", AdvisoryColor(std::to_string(charts))},
                          {"ChartNoun", T(charts == 1 ? "CRC0571I" : "CRC0572I")}}));

    // The whole archive is checked before docker runs at all: every image
    // archive is there and every chart can be rewritten, so that a bad chart
    // never leaves half an import behind (images pushed, tags replaced).
    std::vector<fs::path> image_archives;
    for (std::size_t i = 0; i < manifest.Images.size(); ++i) {
        const KVXImage& image = manifest.Images[i];
        auto image_archive = lib::JoinInside(unpack_dir, image.Archive);
        if (!image_archive) {
            FailWithError(outside_error(image.Archive), ui);
        }
        struct stat st {};
        if (::lstat(image_archive->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            FailWithError(lib::SafeText("manifest.json: images[" + std::to_string(i) + "]: " + image.Archive +
                                        ": no such image archive in the archive"),
                          ui);
        }
        image_archives.push_back(*image_archive);
    }
    struct PreparedChart {
        fs::path rewritten;
        fs::path copy;
        ChartInfo info;
    };
    std::vector<PreparedChart> prepared;
    for (const auto& chart : manifest.Charts) {
        stop_if_interrupted();
        PreparedChart ready;
        ready.rewritten = updateChartManifest(chart.Archive, unpack_dir, prefix, error, &ready.info);
        if (!error.empty()) {
            FailWithError(lib::SafeText(chart.Archive + ": " + error), ui);
        }
        auto copy = lib::JoinInside(import_dir, chart.Archive);
        if (!copy) {
            FailWithError(outside_error(chart.Archive), ui);
        }
        ready.copy = *copy;
        prepared.push_back(std::move(ready));
    }

    // A docker child stopped by a stop signal fails; the signal, not its
    // failure, decides how the command ends.
    const auto docker_step = [&](std::vector<std::string> args) {
        auto failure = run_docker(ui, status_fd, docker, std::move(args));
        stop_if_interrupted();
        return failure;
    };
    for (std::size_t i = 0; i < manifest.Images.size(); ++i) {
        const KVXImage& image = manifest.Images[i];
        stop_if_interrupted();
        const std::string local_tag = image.Image + ":" + image.Tag;
        const std::string remote_tag = prefix + "/" + image.Image + ":" + image.Tag;
        ui.Say(T("CRC0556I", {{"LocalTag", EntityNameColor(lib::SafeLine(local_tag))},
                              {"RemoteTag", EntityNameColor(lib::SafeLine(remote_tag))}}));
        if (auto failure = docker_step({"load", "-i", image_archives[i].string()})) {
            FailWithError(with_reason(lib::SafeText(failure->error), *failure), ui);
        }
        if (auto failure = docker_step({"tag", local_tag, remote_tag})) {
            FailWithError(with_reason(lib::SafeText(failure->error), *failure), ui);
        }
        if (auto failure = docker_step({"push", remote_tag})) {
            fw::Logger().Print("docker push failed: " + failure->error);
            // Only a refusal of docker's credentials calls for a new login.
            const std::string head = is_authentication_error(failure->reason)
                                         ? T("CRC0558E", {{"VxCrLogin", CommandColor(T("CRC0041I"))}})
                                         : T("CRC0780E");
            FailWithError(with_reason(head, *failure), ui);
        }
        ui.Say("");
    }

    for (std::size_t i = 0; i < manifest.Charts.size(); ++i) {
        const KVXChart& chart = manifest.Charts[i];
        const PreparedChart& ready = prepared[i];
        stop_if_interrupted();
        // Named as written: the folder the copy lands in (the charts folder for
        // a chart kept under "charts").
        ui.Say(T("CRC0557I", {{"ChartName", EntityNameColor(lib::SafeLine(chart.Archive))},
                              {"Location", EntityNameColor(lib::SafeLine(ready.copy.parent_path().string()))}}));
        std::string bytes;
        if (!read_file(ready.rewritten, bytes, error)) {
            FailWithError(lib::SafeText(error), ui);
        }
        if (auto err = write_below(import_dir, chart.Archive, bytes)) {
            FailWithError(lib::SafeText(*err), ui);
        }

        if (!chartmuseum_uri.empty()) {
            stop_if_interrupted();
            ui.Say(T("CRC0568I", {{"Chart", EntityNameColor(lib::SafeLine(chart.Archive))}}));
            fw::HttpRequest request;
            request.method = "POST";
            request.url = chartmuseum_uri + "/api/charts";
            const std::string upload_line = chart.Archive + "  " + fw::terminal::StatusSize(bytes.size());
            request.body = bytes;
            // A stalled ChartMuseum must not hang the command.
            request.timeout = fw::LimitedTimeout(svc::CorvellTimeout);
            // Credentials (the basic authentication, a user part of the URI)
            // stay with the ChartMuseum the user named.
            request.redirects = fw::RedirectPolicy::SameOrigin;
            if (!chartmuseum_user.empty()) {
                request.header.Set("Authorization", lib::BasicAuthorization(chartmuseum_user, chartmuseum_password));
            }
            auto answer = fw::terminal::WithSpinner(
                status_fd, upload_line, [&] { return m_chartmuseum->RoundTrip(request); },
                std::chrono::milliseconds(0));
            stop_if_interrupted();
            std::optional<std::string> upload_error;
            if (answer.error) {
                upload_error = answer.error->text;  // names the request, without a password
            } else if (!answer.response) {
                upload_error = "no response";
            } else if (answer.response->status_code == 409) {
                // The version is there already: the same chart (a second run
                // of the same import) is no failure; another one is.
                if (same_chart_present(*m_chartmuseum, chartmuseum_uri, chartmuseum_user, chartmuseum_password,
                                       ready.info, bytes)) {
                    ui.Say(T("CRC0781I", {{"Chart", EntityNameColor(lib::SafeLine(chart.Archive))}}));
                    ui.Say("");
                    continue;
                }
                stop_if_interrupted();
                upload_error = chart.Archive + ": " + chartmuseum_message(*answer.response);
            } else if (answer.response->status_code != 201) {
                upload_error = answer.response->status;
            }
            if (upload_error) {
                FailWithError(T("CRC0565E", {{"Error", lib::SafeLine(*upload_error)}}), ui);
            }
        }
        ui.Say("");
    }
    stop_if_interrupted();
    ui.Ok();
}

}  // namespace cr::cmd
