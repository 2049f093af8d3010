#include <cr/lib/archive/archive.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;
    char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link, '6' pipe
    std::string data;  // content, or link target
    int mode = 0644;
};

void write_tar(const fs::path& path, const std::vector<Entry>& entries, bool gzip) {
    struct archive* a = archive_write_new();
    if (gzip) {
        archive_write_add_filter_gzip(a);
    }
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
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
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
        if (e.type == '0' && !e.data.empty()) {
            archive_write_data(a, e.data.data(), e.data.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("cr-archive-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "outside");
        dest = root / "work" / "dest";
    }
    void TearDown() override { fs::remove_all(root); }

    // Everything under root except the archive files themselves.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            auto rel = fs::relative(it->path(), root).string();
            if (rel.rfind("a.", 0) != 0 && rel.rfind("A.", 0) != 0) {
                out.push_back(rel);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root;
    fs::path dest;
};

TEST(TarKindTest, NameDecidesIgnoringCase) {
    using cr::lib::TarKind;
    EXPECT_EQ(cr::lib::TarKindFromName("x.tar"), TarKind::Plain);
    EXPECT_EQ(cr::lib::TarKindFromName("x.TAR"), TarKind::Plain);
    EXPECT_EQ(cr::lib::TarKindFromName("x.tgz"), TarKind::Gzip);
    EXPECT_EQ(cr::lib::TarKindFromName("X.TGZ"), TarKind::Gzip);
    EXPECT_EQ(cr::lib::TarKindFromName("x.Tar.Gz"), TarKind::Gzip);
    EXPECT_EQ(cr::lib::TarKindFromName("x.zip"), TarKind::Unknown);
    EXPECT_EQ(cr::lib::TarKindFromName("x.gz"), TarKind::Unknown);
    EXPECT_EQ(cr::lib::TarKindFromName("tar"), TarKind::Unknown);
}

TEST_F(ArchiveTest, ExtractsFilesFoldersAndInsideLinksWithoutSpecialBits) {
    for (const char* name : {"a.tar", "A.TGZ"}) {
        fs::remove_all(dest);
        write_tar(root / name,
                  {{"manifest.json", '0', "{}", 0644},
                   {"images/", '5', "", 0755},
                   {"images/app.tar", '0', std::string(200000, 'x'), 06755},
                   {"charts/deep/c.tgz", '0', "chart", 01600},
                   {"link", '2', "images/app.tar", 0777},
                   {"charts/deep/up", '2', "../../manifest.json", 0777}},
                  std::string(name) == "A.TGZ");
        ASSERT_EQ(cr::lib::UnpackTar(root / name, dest), std::nullopt) << name;
        EXPECT_EQ(read_file(dest / "manifest.json"), "{}");
        EXPECT_EQ(read_file(dest / "images/app.tar").size(), 200000u);
        EXPECT_EQ(read_file(dest / "charts/deep/c.tgz"), "chart");
        EXPECT_EQ(read_file(dest / "link").size(), 200000u);
        EXPECT_EQ(read_file(dest / "charts/deep/up"), "{}");
        struct stat st {};
        ASSERT_EQ(::stat((dest / "images/app.tar").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07000, 0u) << name;
        EXPECT_EQ(st.st_mode & 0700, 0700u);
        ASSERT_EQ(::stat((dest / "charts/deep/c.tgz").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(ArchiveTest, RefusesMaliciousArchivesAndWritesNothingOutside) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        const char* error_part;
    };
    const std::vector<Case> cases = {
        {"parent entry", {{"../evil", '0', "x"}}, "../evil: entry path leaves the destination folder"},
        {"deep parent entry", {{"a/../../../outside/evil", '0', "x"}}, "leaves the destination folder"},
        {"absolute name", {{"/tmp/cr-archive-absolute-evil", '0', "x"}}, "leaves the destination folder"},
        {"absolute link", {{"l", '2', "/etc"}, {"l/evil", '0', "x"}}, "l: making symbolic link for"},
        {"escaping link", {{"l", '2', "../../outside"}, {"l/evil", '0', "x"}}, "leaves the destination folder"},
        {"link to the parent", {{"d/", '5', ""}, {"d/l", '2', "../.."}}, "leaves the destination folder"},
        {"link through a link to here", {{"here", '2', "."}, {"l", '2', "here/.."}}, "leaves the destination"},
        {"link before its folder", {{"l", '2', "later/.."}, {"later", '2', "."}}, "leaves the destination"},
        {"file through an inside link", {{"d/", '5', ""}, {"l", '2', "d"}, {"l/evil", '0', "x"}}, "symbolic link"},
        {"file over a link", {{"f", '0', "x"}, {"l", '2', "f"}, {"l", '0', "y"}}, "l: creating new file"},
        {"hard link", {{"f", '0', "x"}, {"h", '1', "f"}}, "h: unknown type flag: 1"},
        {"pipe", {{"p", '6', ""}}, "p: unknown type flag: 6"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root / "work");
        write_tar(root / "a.tar", c.entries, false);
        auto err = cr::lib::UnpackTar(root / "a.tar", dest);
        ASSERT_TRUE(err.has_value()) << c.what;
        EXPECT_NE(err->find(c.error_part), std::string::npos) << c.what << ": " << *err;
        EXPECT_TRUE(fs::is_empty(root / "outside")) << c.what;
        EXPECT_FALSE(fs::exists(root / "work" / "evil")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/cr-archive-absolute-evil")) << c.what;
        if (fs::exists(dest / "f")) {
            EXPECT_EQ(read_file(dest / "f"), "x") << c.what;
        }
    }
}

TEST_F(ArchiveTest, RefusesOtherNamesAndBrokenArchives) {
    std::ofstream(root / "a.zip") << "PK";
    EXPECT_EQ(cr::lib::UnpackTar(root / "a.zip", dest), std::string("archive was not a tar or tar.gz"));
    std::ofstream(root / "a.tgz") << "not gzip at all, not gzip at all, not gzip at all";
    EXPECT_TRUE(cr::lib::UnpackTar(root / "a.tgz", dest).has_value());
    EXPECT_TRUE(cr::lib::UnpackTar(root / "missing.tar", dest).has_value());
}

TEST_F(ArchiveTest, WritesACompressedTarThatReadsBack) {
    fs::create_directories(root / "src");
    std::ofstream(root / "src" / "values.yaml") << "image:\n  repository: x\n";
    std::string error;
    auto w = cr::lib::TarGzWriter::Create(root / "a.tgz", error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->AddFile("chart/values.yaml", root / "src" / "values.yaml"), std::nullopt);
    EXPECT_EQ(w->Close(), std::nullopt);
    w.reset();
    ASSERT_EQ(cr::lib::UnpackTar(root / "a.tgz", dest), std::nullopt);
    EXPECT_EQ(read_file(dest / "chart" / "values.yaml"), "image:\n  repository: x\n");
}

TEST_F(ArchiveTest, ReportsTheBytesReadAndStopsWhenAsked) {
    // Incompressible content, so that the file is read in several blocks.
    std::string noise(600000, '\0');
    std::uint32_t state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    write_tar(root / "a.tgz", {{"one", '0', noise}, {"two", '0', noise}}, true);
    const std::uint64_t size = fs::file_size(root / "a.tgz");

    std::vector<std::uint64_t> seen;
    ASSERT_EQ(cr::lib::UnpackTar(root / "a.tgz", dest,
                                 [&](std::uint64_t read) {
                                     seen.push_back(read);
                                     return true;
                                 }),
              std::nullopt);
    ASSERT_GT(seen.size(), 2u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), size);

    fs::remove_all(dest);
    int calls = 0;
    EXPECT_EQ(cr::lib::UnpackTar(root / "a.tgz", dest, [&](std::uint64_t) { return ++calls < 3; }),
              std::string(cr::lib::k_unpack_stopped));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(fs::exists(dest / "two"));
}

TEST_F(ArchiveTest, NeitherExtractsNorOpensThroughASymbolicLink) {
    write_tar(root / "a.tar", {{"evil", '0', "x"}}, false);
    fs::create_directories(root / "work");
    fs::create_directory_symlink(root / "outside", dest);
    EXPECT_EQ(cr::lib::UnpackTar(root / "a.tar", dest), dest.string() + ": is a symbolic link");
    EXPECT_TRUE(fs::is_empty(root / "outside"));

    const fs::path base = root / "base";
    fs::create_directories(base / "charts");
    std::ofstream(root / "outside" / "kept") << "kept";
    fs::create_directory_symlink(root / "outside", base / "linked");
    fs::create_symlink(root / "outside" / "kept", base / "charts" / "file-link");
    struct Case {
        const char* relative;
        std::string error;
    };
    const Case refused[] = {
        {"linked/x.tgz", "open " + (base / "linked").string() + ": is a symbolic link"},
        {"charts/file-link", "open " + (base / "charts/file-link").string() + ": is a symbolic link"},
        {"missing/x.tgz", "open " + (base / "missing").string() + ": no such file or directory"},
        {"../x.tgz", "open " + (base / "../x.tgz").string() + ": invalid argument"},
    };
    for (const Case& c : refused) {
        std::string error;
        EXPECT_EQ(cr::lib::OpenBelow(base, c.relative, O_WRONLY | O_CREAT | O_TRUNC, 0644, error), -1) << c.relative;
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(read_file(root / "outside" / "kept"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "outside"), fs::directory_iterator()), 1);

    std::string error;
    const int fd = cr::lib::OpenBelow(base, "./charts/../charts/new.tgz", O_WRONLY | O_CREAT | O_TRUNC, 0600, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    EXPECT_EQ(read_file(base / "charts" / "new.tgz"), "new");
}

TEST(JoinInsideTest, KeepsPathsInsideTheBase) {
    EXPECT_EQ(cr::lib::JoinInside("/b", "charts/x.tgz"), fs::path("/b/charts/x.tgz"));
    EXPECT_EQ(cr::lib::JoinInside("/b", "./a/../x"), fs::path("/b/x"));
    EXPECT_EQ(cr::lib::JoinInside("/b", "../x"), std::nullopt);
    EXPECT_EQ(cr::lib::JoinInside("/b", "/etc/passwd"), std::nullopt);
}

}  // namespace
