// Benchmark driver: runs a child that writes SIZE_MIB MiB without a line
// break, relaying its output as kvx-archive-load relays docker's (in pieces,
// made safe for a terminal, written to standard output), so that
// bench/process/run.sh can time it against the child alone.
//   cr_process_relay_bench SIZE_MIB
#include <cstdio>
#include <cstdlib>
#include <string>

#include <cr/framework/process/process.hpp>
#include <cr/lib/text/terminal_safe.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SIZE_MIB\n", argv[0]);
        return 2;
    }
    const long mib = std::strtol(argv[1], nullptr, 10);
    cr::fw::process::ProcessOptions options;
    options.path = "/bin/sh";
    options.args = {"-c", "head -c " + std::to_string(mib) + "M /dev/zero | tr '\\0' x; exit 1"};
    options.on_line = [](std::string_view line) {
        const std::string safe = cr::lib::SafeLine(line);
        std::fwrite(safe.data(), 1, safe.size(), stdout);
        std::fputc('\n', stdout);
    };
    const auto result = cr::fw::process::RunProcess(options);
    // The failure's kept output is bounded too.
    std::fprintf(stderr, "%s, %zu bytes kept%s\n", result.error.value_or("success").c_str(), result.output.size(),
                 result.output_cut ? " (cut)" : "");
    return result.error && *result.error == "exit status 1" ? 0 : 1;
}
