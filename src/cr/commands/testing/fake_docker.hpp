#pragma once
// Test helper: a fake `docker` script placed first on PATH. It logs each call
// ("ARGS <arguments>" and "STDIN <input>") to <dir>/log, prints "<verb> line 1"
// and "<verb> line 2" on standard output (and "<verb> to stderr" on standard
// error between them). When the file <dir>/fail-<verb> exists it fails the way
// docker does: <dir>/fail-<verb>.out (if any) on standard output, then
// <dir>/fail-<verb> on standard error, exit status 1.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace cr::cmd::testing {

class FakeDocker {
public:
    FakeDocker() {
        static int counter = 0;
        dir = std::filesystem::temp_directory_path() /
              ("cr-fake-docker-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir / "bin");
        const auto script = dir / "bin" / "docker";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "log=\"" << (dir / "log").string() << "\"\n"
                                 "printf 'ARGS %s\\n' \"$*\" >> \"$log\"\n"
                                 "input=$(cat)\n"
                                 "printf 'STDIN %s\\n' \"$input\" >> \"$log\"\n"
                                 "fail=\"" << dir.string() << "/fail-$1\"\n"
                                 "if [ -f \"$fail\" ]; then\n"
                                 "  [ -f \"$fail.out\" ] && cat \"$fail.out\"\n"
                                 "  cat \"$fail\" >&2; exit 1\n"
                                 "fi\n"
                                 "echo \"$1 line 1\"\n"
                                 "echo \"$1 to stderr\" >&2\n"
                                 "echo \"$1 line 2\"\n";
        ::chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_old_path = path != nullptr ? path : "";
        setPath((dir / "bin").string() + ":" + m_old_path);
    }
    ~FakeDocker() {
        setPath(m_old_path);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Makes `docker <verb>` fail, printing `error` on standard error after
    // `output` on standard output.
    void fail(const std::string& verb, const std::string& error, const std::string& output = "") {
        std::ofstream(dir / ("fail-" + verb)) << error;
        if (!output.empty()) {
            std::ofstream(dir / ("fail-" + verb + ".out")) << output;
        }
    }
    // Takes docker off PATH (PATH is left with the fake's empty folder alone).
    void remove() {
        std::filesystem::remove(dir / "bin" / "docker");
        setPath((dir / "bin").string());
    }

    std::string log() const {
        std::ifstream in(dir / "log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir;

private:
    static void setPath(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }
    std::string m_old_path;
};

}  // namespace cr::cmd::testing
