// libFuzzer target for safe archive extraction (see run.sh). The input is
// written as an archive file and extracted into a folder below a private
// scratch tree; afterwards nothing may exist outside that folder but what
// was there before, and every symbolic link inside it must resolve inside
// it. Each run starts from an empty folder.
#include <cr/lib/archive/archive.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

struct Scratch {
    fs::path root;         // private scratch tree
    fs::path input;        // the archive file
    fs::path destination;  // two levels down, so that ".." has room to land
    fs::path marker;       // a file outside the destination that must stay as it is

    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "cr-archive-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        root = pattern;
        input = root / "input.tar.gz";
        fs::create_directories(root / "a" / "b");
        destination = root / "a" / "b" / "dest";
        marker = root / "a" / "marker";
        std::ofstream(marker) << "keep";
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

bool inside(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) {
            return false;
        }
    }
    return true;
}

void check_tree(const Scratch& s) {
    const std::set<fs::path> expected = {s.input, s.root / "a", s.root / "a" / "b", s.marker, s.destination};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(s.root, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (inside(p, s.destination)) {
            if (it->is_symlink()) {
                // Where the link leads, through every link on the way.
                const fs::path resolved = fs::weakly_canonical(p, ec);
                if (!ec && !inside(resolved, fs::canonical(s.destination))) {
                    __builtin_trap();  // a link that leads out of the destination
                }
                ec.clear();
            }
            continue;
        }
        if (expected.count(p) == 0) {
            __builtin_trap();  // written outside the destination
        }
    }
    std::ifstream in(s.marker);
    std::string text;
    std::getline(in, text);
    if (text != "keep" || fs::is_symlink(s.marker)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Scratch& s = scratch();
    {
        std::ofstream out(s.input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    }
    (void)cr::lib::UnpackTar(s.input, s.destination);
    check_tree(s);
    std::error_code ec;
    // Entries may have taken away the owner's permissions of folders.
    for (auto it = fs::recursive_directory_iterator(s.destination, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory() && !it->is_symlink()) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(s.destination, ec);
    return 0;
}
