/*
 * Creates a configuration file's folder if needed, then reads the file; only an error marked
 * `missing` becomes empty content, so callers treat missing and empty files alike.
 */
#include <cr/framework/host/atomic_file.hpp>
#include <cr/framework/host/config_file.hpp>

namespace cr::fw {

Expected<std::string> ReadConfigFile(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto made = MakeDirs(path.substr(0, slash), 0700); !made) {
            return Unexpected<Error>(std::move(made).error());
        }
    }
    auto read = lib::ReadRegularFile(path);
    if (!read && !read.error().missing) {
        return Fail(read.error().message);
    }
    return read ? std::move(*read) : std::string();
}

}  // namespace cr::fw
