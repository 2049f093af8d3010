// libFuzzer target for the host configuration files and the plug-in settings
// store (see run.sh). The first input byte picks the file (host, CF or
// plug-in settings), the rest becomes its content. After loading, a change is
// saved; the saved file must parse, load again and save to the same text, and
// the folder must hold nothing but the file and its lock file. A file that failed to load must
// be left exactly as it was.
#include <cr/framework/host/host_config.hpp>
#include <cr/framework/host/plugin_config.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

const fs::path& scratch_root() {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "cr-config-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return fs::path(pattern);
    }();
    static const struct Cleanup {
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup;
    return root;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The folder of `file` holds the file and its lock file, nothing else (no
// temporary left over).
void only_the_file(const fs::path& file) {
    const fs::path lock = file.parent_path() / ("." + file.filename().string() + ".lock");
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path() != file && entry.path() != lock && !entry.is_directory()) {
            __builtin_trap();
        }
    }
}

void must_parse_as_object(const std::string& text) {
    const nlohmann::json saved = nlohmann::json::parse(text, nullptr, false);
    if (saved.is_discarded() || !saved.is_object()) {
        __builtin_trap();
    }
}

template <class Config>
void host_file(const fs::path& path, std::string_view content, bool change) {
    write_file(path, content);
    bool failed = false;
    {
        Config config(path.string(), [&](const std::string&) { failed = true; });
        (void)config.Data();
        if constexpr (std::is_same_v<Config, cr::fw::HostConfig>) {
            if (change) {
                config.SetIAMToken("token \"<&>\"");
                config.SetIAMRefreshToken("");
            }
        }
    }
    const std::string after = read_file(path);
    if (failed) {
        if (!content.empty() && after != content) {
            __builtin_trap();  // a file that could not be read is never overwritten
        }
        return;
    }
    only_the_file(path);
    if (after == content) {
        return;  // loaded and not written
    }
    must_parse_as_object(after);
    // What was saved loads cleanly and saves to the same text.
    bool failed_again = false;
    {
        Config again(path.string(), [&](const std::string&) { failed_again = true; });
        (void)again.Data();
        if constexpr (std::is_same_v<Config, cr::fw::HostConfig>) {
            if (change) {
                again.SetIAMToken("token \"<&>\"");
            }
        }
    }
    if (failed_again || read_file(path) != after) {
        __builtin_trap();
    }
}

void plugin_file(const fs::path& path, std::string_view content) {
    write_file(path, content);
    {
        cr::fw::PluginConfig config(path.string());
        (void)config.Get("key");
        if (!config.Load()) {
            if (config.Set("fuzz", nlohmann::json{{"a", 1}}) || read_file(path) != content) {
                __builtin_trap();  // a file that could not be read is never overwritten
            }
            return;
        }
        if (!config.Set("fuzz", nlohmann::json{{"a", 1}})) {
            __builtin_trap();
        }
    }
    only_the_file(path);
    const std::string after = read_file(path);
    must_parse_as_object(after);
    {
        cr::fw::PluginConfig again(path.string());
        if (!again.Load() || !again.Get("fuzz") || !again.Set("fuzz", nlohmann::json{{"a", 1}})) {
            __builtin_trap();  // what was saved must load
        }
    }
    if (read_file(path) != after) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const fs::path& root = scratch_root();
    const std::string_view content(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    switch (bytes[0] % 4) {
    case 0: host_file<cr::fw::HostConfig>(root / "host" / "config.json", content, true); break;
    case 1: host_file<cr::fw::HostConfig>(root / "host" / "config.json", content, false); break;
    case 2: host_file<cr::fw::CFConfig>(root / "host" / ".cf" / "config.json", content, false); break;
    default: plugin_file(root / "plugins" / "cr" / "config.json", content); break;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    return 0;
}
