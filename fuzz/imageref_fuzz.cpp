// libFuzzer target for the image reference parser and the image name check
// of the commands (see run.sh).
#include <cr/commands/common/image_name.hpp>
#include <cr/lib/imageref/repositoryreference.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    namespace rr = cr::lib::repositoryreference;
    rr::RepositoryReference ref = rr::New(text);
    (void)ref.IsValid();
    (void)rr::isOstrelPublicRepository(ref.Repository);
    // Parsing is a pure function of the text.
    if (!(rr::New(text) == ref)) {
        __builtin_trap();
    }
    // What was split off must come from the text itself.
    for (const std::string* part : {&ref.Registry, &ref.Namespace, &ref.Repository, &ref.Tag, &ref.Digest}) {
        if (text.find(*part) == std::string_view::npos) {
            __builtin_trap();
        }
    }
    // A name the commands accept is made of the grammar's characters only.
    if (cr::cmd::IsImageReference(text)) {
        if (text.empty()) {
            __builtin_trap();
        }
        for (char c : text) {
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && std::string_view("._-:/@+").find(c) == std::string_view::npos) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
