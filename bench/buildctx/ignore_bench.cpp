// Benchmark driver: reads an ignore file and walks a build context with it as
// `build` does before it sends anything, so bench/buildctx/run.sh can time the
// matching against a walk without ignore rules.
//   cr_ignore_bench CONTEXT [IGNORE-FILE]
// Prints "<entries sent> <seconds parsing> <seconds walking>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cr/lib/buildctx/ignore.hpp>
#include <cr/lib/buildctx/tar_stream.hpp>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s CONTEXT [IGNORE-FILE]\n", argv[0]);
        return 2;
    }
    std::string text;
    if (argc == 3) {
        std::ifstream in(argv[2], std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto ignore = cr::lib::IgnoreMatcher::Parse(text);
    if (!ignore) {
        std::fprintf(stderr, "%s\n", ignore.error().message().c_str());
        return 1;
    }
    const auto parsed = Clock::now();
    auto entries = cr::lib::WalkContext(argv[1], *ignore, {".dockerignore", "Dockerfile"});
    if (!entries) {
        std::fprintf(stderr, "%s\n", entries.error().message().c_str());
        return 1;
    }
    const auto walked = Clock::now();
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::printf("%zu %.3f %.3f\n", entries->entries.size(), seconds(parsed - start), seconds(walked - parsed));
    return 0;
}
