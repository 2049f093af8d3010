// Benchmark driver: unpacks an archive with the extraction that kvx-archive-load
// uses, so bench/archive/run.sh can time it against tar.
//   cr_archive_unpack_bench ARCHIVE DESTINATION
#include <cstdio>

#include <cr/lib/archive/archive.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    if (auto unpacked = cr::lib::UnpackTar(argv[1], argv[2]); !unpacked) {
        std::fprintf(stderr, "%s\n", unpacked.error().message().c_str());
        return 1;
    }
    return 0;
}
