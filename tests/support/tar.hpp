#pragma once
// Tar archives for tests: written with libarchive (pax format, gzip-compressed
// when asked) from a list of entries, or ustar blocks made by hand for streams
// a test builds byte by byte. A test that includes this links dep_archive.
//
//   cr::test::WriteTar(dir / "a.tgz", {{"manifest.json", "{}"}, {"images/", "", '5', 0755}}, true);
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cr::test {

struct TarEntry {
    std::string name;
    std::string data;  // content, or link target
    char type = '0';   // '0' file, '5' folder, '2' symbolic link, '1' hard link, '6' pipe
    int mode = 0644;
};

// The archive's bytes; an entry the library refuses fails the test.
inline std::string TarBytes(const std::vector<TarEntry>& entries, bool gzip) {
    std::string out;
    struct archive* a = archive_write_new();
    if (gzip) {
        archive_write_add_filter_gzip(a);
    }
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_in_last_block(a, 1);  // no padding after the end blocks
    auto append = [](struct archive*, void* to, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(to)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    EXPECT_EQ(archive_write_open(a, &out, nullptr, append, nullptr), ARCHIVE_OK);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.type) {
        case '5': archive_entry_set_filetype(entry, AE_IFDIR); break;
        case '2':
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.data.c_str());
            break;
        case '1':
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.data.c_str());
            break;
        case '6': archive_entry_set_filetype(entry, AE_IFIFO); break;
        default:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        }
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
        if (e.type == '0' && !e.data.empty()) {
            archive_write_data(a, e.data.data(), e.data.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

inline void WriteTar(const std::filesystem::path& path, const std::vector<TarEntry>& entries, bool gzip) {
    std::ofstream(path, std::ios::binary) << TarBytes(entries, gzip);
}

// One 512-byte ustar header block: mode 0644, owner 0, time 0, the name cut at 100 bytes.
inline std::string UstarHeader(const std::string& name, std::size_t size, char type = '0') {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011zo", size);
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) {
        sum += c;
    }
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    return h;
}

// The header block, `data` and the zeros up to the next block.
inline std::string UstarEntry(const std::string& name, const std::string& data, char type = '0') {
    std::string out = UstarHeader(name, data.size(), type) + data;
    out.append((512 - data.size() % 512) % 512, '\0');
    return out;
}

}  // namespace cr::test
