// libFuzzer target for the build context's ignore-file matcher (see run.sh).
// Input: an ignore file; its lines are also tried as paths.
#include <cr/lib/buildctx/ignore.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    const std::string clean = cr::lib::CleanSlashPath(text);
    if (cr::lib::CleanSlashPath(clean) != clean) {
        __builtin_trap();  // cleaning is idempotent
    }
    auto matcher = cr::lib::IgnoreMatcher::Parse(text);
    if (!matcher) {
        return 0;
    }
    for (std::string_view path : {"Dockerfile", "a/b/c.txt", ".git/config", "node_modules/x/y", "."}) {
        (void)matcher->Matches(path);
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string path = cr::lib::CleanSlashPath(text.substr(start, end - start));
        // A folder the walk skips unread holds nothing that is sent.
        if (matcher->Matches(path) && !matcher->MayIncludeBelow(path)) {
            for (const char* below : {"a", "b/c", "keep", "x/keep.txt"}) {
                if (!matcher->Matches(path + "/" + below)) {
                    __builtin_trap();
                }
            }
        }
        start = end + 1;
    }
    return 0;
}
