/*
 * Runs tar extraction, the compressed tar writer and the two path helpers against real files in a
 * scratch folder. Archives are built entry by entry with WriteTar, so a test can choose names,
 * link targets, type flags and mode bits freely, or are written with TarGzWriter and read back
 * through UnpackTar. Extraction goes to root/work/dest, and root/outside is the place that a path
 * climbing out of it would reach. Results are compared as error texts, where nullopt means
 * success, so the wording of several messages is fixed by these tests.
 */
#include <cr/lib/archive/archive.hpp>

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

#include "support/files.hpp"
#include "support/tar.hpp"

namespace fs = std::filesystem;

namespace {

using cr::test::ReadFileBytes;
using cr::test::TarEntry;
using cr::test::WriteTar;

// Gives a test its own folder tree and removes it afterwards, so files left by one test cannot
// decide the result of another.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps simultaneous runs apart, and the test name keeps tests of one run
        // apart.
        root = fs::temp_directory_path() / ("cr-archive-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process IDs are reused, so a run that ended before TearDown may have left a folder of
        // the same name.
        fs::remove_all(root);
        fs::create_directories(root / "outside");
        // Neither work nor dest is created here: UnpackTar has to make the destination with its
        // parents, and one test puts a symbolic link at this name.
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
    // The dot belongs to the suffix, so a bare "tar" is not taken for an archive name.
    EXPECT_EQ(cr::lib::TarKindFromName("tar"), TarKind::Unknown);
}

TEST_F(ArchiveTest, ExtractsFilesFoldersAndInsideLinksWithoutSpecialBits) {
    // Runs the same entries once plain and once compressed; the upper-case name also takes the
    // case-insensitive match through a real extraction.
    for (const char* name : {"a.tar", "A.TGZ"}) {
        // Without this the second round would meet the files of the first and fail on creating
        // them.
        fs::remove_all(dest);
        // An entry is name, content or link target, type flag and mode; '0' is a file, '5' a
        // folder and '2' a symbolic link. No entry names charts/deep, so its folders must be made
        // on the way. The link charts/deep/up climbs two levels and ends at dest/manifest.json,
        // still inside.
        WriteTar(root / name,
                 {{"manifest.json", "{}", '0', 0644},
                  {"images/", "", '5', 0755},
                  {"images/app.tar", std::string(200000, 'x'), '0', 06755},
                  {"charts/deep/c.tgz", "chart", '0', 01600},
                  {"link", "images/app.tar", '2', 0777},
                  {"charts/deep/up", "../../manifest.json", '2', 0777}},
                 std::string(name) == "A.TGZ");
        ASSERT_EQ(cr::ErrorText(cr::lib::UnpackTar(root / name, dest)), std::nullopt) << name;
        EXPECT_EQ(ReadFileBytes(dest / "manifest.json"), "{}");
        EXPECT_EQ(ReadFileBytes(dest / "images/app.tar").size(), 200000u);
        EXPECT_EQ(ReadFileBytes(dest / "charts/deep/c.tgz"), "chart");
        EXPECT_EQ(ReadFileBytes(dest / "link").size(), 200000u);
        EXPECT_EQ(ReadFileBytes(dest / "charts/deep/up"), "{}");
        struct stat st {};
        ASSERT_EQ(::stat((dest / "images/app.tar").c_str(), &st), 0);
        // Mode 06755 carries the set-user-ID and set-group-ID bits; 07000 masks these two and the
        // sticky bit.
        EXPECT_EQ(st.st_mode & 07000, 0u) << name;
        EXPECT_EQ(st.st_mode & 0700, 0700u);
        ASSERT_EQ(::stat((dest / "charts/deep/c.tgz").c_str(), &st), 0);
        // Here the whole mode is compared: 01600 without the sticky bit 01000 leaves 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(ArchiveTest, RefusesMaliciousArchivesAndWritesNothingOutside) {
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        const char* error_part;
    };
    // The link cases differ in when a path turns out to lead outside. "here/.." looks like dest by
    // its text, but "here" is a link to dest itself, so on disk the path is dest's parent. With
    // "later/.." the link comes first, while "later" does not exist yet, and must still be
    // refused. "a/../../../outside/evil" would end in root/outside, and "../evil" in root/work.
    const std::vector<Case> cases = {
        {"parent entry", {{"../evil", "x", '0'}}, "../evil: entry path leaves the destination folder"},
        {"deep parent entry", {{"a/../../../outside/evil", "x", '0'}}, "leaves the destination folder"},
        {"absolute name", {{"/tmp/cr-archive-absolute-evil", "x", '0'}}, "leaves the destination folder"},
        {"absolute link", {{"l", "/etc", '2'}, {"l/evil", "x", '0'}}, "l: making symbolic link for"},
        {"escaping link", {{"l", "../../outside", '2'}, {"l/evil", "x", '0'}}, "leaves the destination folder"},
        {"link to the parent", {{"d/", "", '5'}, {"d/l", "../..", '2'}}, "leaves the destination folder"},
        {"link through a link to here", {{"here", ".", '2'}, {"l", "here/..", '2'}}, "leaves the destination"},
        {"link before its folder", {{"l", "later/..", '2'}, {"later", ".", '2'}}, "leaves the destination"},
        {"file through an inside link", {{"d/", "", '5'}, {"l", "d", '2'}, {"l/evil", "x", '0'}}, "symbolic link"},
        {"file over a link", {{"f", "x", '0'}, {"l", "f", '2'}, {"l", "y", '0'}}, "l: creating new file"},
        {"hard link", {{"f", "x", '0'}, {"h", "f", '1'}}, "h: unknown type flag: 1"},
        {"pipe", {{"p", "", '6'}}, "p: unknown type flag: 6"},
    };
    for (const auto& c : cases) {
        // Clears work and not just dest, because the "../evil" entry would land beside dest and a
        // leftover would spoil the check for later cases.
        fs::remove_all(root / "work");
        WriteTar(root / "a.tar", c.entries, false);
        auto err = cr::ErrorText(cr::lib::UnpackTar(root / "a.tar", dest));
        ASSERT_TRUE(err.has_value()) << c.what;
        // A part of the text is enough, so the table can leave out the paths and reasons around
        // it.
        EXPECT_NE(err->find(c.error_part), std::string::npos) << c.what << ": " << *err;
        EXPECT_TRUE(fs::is_empty(root / "outside")) << c.what;
        EXPECT_FALSE(fs::exists(root / "work" / "evil")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/cr-archive-absolute-evil")) << c.what;
        // In the "file over a link" case, writing "y" through the link l would change f. Cases
        // without an f entry skip this check.
        if (fs::exists(dest / "f")) {
            EXPECT_EQ(ReadFileBytes(dest / "f"), "x") << c.what;
        }
    }
}

TEST_F(ArchiveTest, RefusesOtherNamesAndBrokenArchives) {
    std::ofstream(root / "a.zip") << "PK";
    // The name alone gives this error; the content is not what decides it.
    EXPECT_EQ(cr::ErrorText(cr::lib::UnpackTar(root / "a.zip", dest)), std::string("archive was not a tar or tar.gz"));
    std::ofstream(root / "a.tgz") << "not gzip at all, not gzip at all, not gzip at all";
    // The name passes as gzip but the content does not. Any error text will do here, as for the
    // missing file below.
    EXPECT_TRUE(cr::ErrorText(cr::lib::UnpackTar(root / "a.tgz", dest)).has_value());
    EXPECT_TRUE(cr::ErrorText(cr::lib::UnpackTar(root / "missing.tar", dest)).has_value());
}

TEST_F(ArchiveTest, WritesACompressedTarThatReadsBack) {
    fs::create_directories(root / "src");
    std::ofstream(root / "src" / "values.yaml") << "image:\n  repository: x\n";
    auto created = cr::lib::TarGzWriter::Create(root / "a.tgz");
    ASSERT_TRUE(created) << created.error().message();
    std::unique_ptr<cr::lib::TarGzWriter> w = std::move(created).value();
    EXPECT_EQ(cr::ErrorText(w->AddFile("chart/values.yaml", root / "src" / "values.yaml")), std::nullopt);
    // Close ends the tar stream before the gzip stream around it; the archive is complete only
    // after that, so it must come before the extraction below.
    EXPECT_EQ(cr::ErrorText(w->Close()), std::nullopt);
    w.reset();
    ASSERT_EQ(cr::ErrorText(cr::lib::UnpackTar(root / "a.tgz", dest)), std::nullopt);
    EXPECT_EQ(ReadFileBytes(dest / "chart" / "values.yaml"), "image:\n  repository: x\n");
}

TEST_F(ArchiveTest, ReportsTheBytesReadAndStopsWhenAsked) {
    // Incompressible content, so that the file is read in several blocks.
    std::string noise(600000, '\0');
    // The fixed start value gives the same bytes on each run, and unsigned arithmetic wraps at 32
    // bits by definition.
    std::uint32_t state = 12345;
    for (char& c : noise) {
        state = state * 1103515245u + 12345u;
        // Takes the top byte, since the low bits of such a generator repeat after short periods
        // and would compress.
        c = static_cast<char>(state >> 24);
    }
    WriteTar(root / "a.tgz", {{"one", noise, '0'}, {"two", noise, '0'}}, true);
    const std::uint64_t size = fs::file_size(root / "a.tgz");

    std::vector<std::uint64_t> seen;
    ASSERT_EQ(cr::ErrorText(cr::lib::UnpackTar(root / "a.tgz", dest,
                                 [&](std::uint64_t read) {
                                     seen.push_back(read);
                                     return true;
                                 })),
              std::nullopt);
    // At least three reports are needed, or the stop at the third call further down could not
    // happen.
    ASSERT_GT(seen.size(), 2u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The last report has to cover the whole file, so a caller showing a share of the size ends at
    // 100 percent.
    EXPECT_EQ(seen.back(), size);

    fs::remove_all(dest);
    int calls = 0;
    // The callback returns true for calls 1 and 2 and false for call 3; a fourth call would show
    // that the refusal was not obeyed at once.
    EXPECT_EQ(cr::ErrorText(cr::lib::UnpackTar(root / "a.tgz", dest, [&](std::uint64_t) { return ++calls < 3; })),
              std::string(cr::lib::k_unpack_stopped));
    EXPECT_EQ(calls, 3);
    // The stop has to take effect before the second entry is created, not merely at the end of the
    // archive.
    EXPECT_FALSE(fs::exists(dest / "two"));
}

TEST_F(ArchiveTest, NeitherExtractsNorOpensThroughASymbolicLink) {
    WriteTar(root / "a.tar", {{"evil", "x", '0'}}, false);
    fs::create_directories(root / "work");
    // Here the destination itself is the link, so the entry name "evil" is harmless by its text
    // and only a check of dest can refuse it.
    fs::create_directory_symlink(root / "outside", dest);
    EXPECT_EQ(cr::ErrorText(cr::lib::UnpackTar(root / "a.tar", dest)), dest.string() + ": is a symbolic link");
    EXPECT_TRUE(fs::is_empty(root / "outside"));

    const fs::path base = root / "base";
    fs::create_directories(base / "charts");
    // Has content of its own because the opens below use O_TRUNC: following file-link would empty
    // it.
    std::ofstream(root / "outside" / "kept") << "kept";
    fs::create_directory_symlink(root / "outside", base / "linked");
    fs::create_symlink(root / "outside" / "kept", base / "charts" / "file-link");
    struct Case {
        const char* relative;
        std::string error;
    };
    // The error names the component at which the walk stopped, so "linked/x.tgz" reports
    // base/linked. The path that climbs out is reported whole.
    const Case refused[] = {
        {"linked/x.tgz", "open " + (base / "linked").string() + ": is a symbolic link"},
        {"charts/file-link", "open " + (base / "charts/file-link").string() + ": is a symbolic link"},
        {"missing/x.tgz", "open " + (base / "missing").string() + ": no such file or directory"},
        {"../x.tgz", "open " + (base / "../x.tgz").string() + ": invalid argument"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(cr::ErrorText(cr::lib::OpenBelow(base, c.relative, O_WRONLY | O_CREAT | O_TRUNC, 0644)), c.error)
            << c.relative;
    }
    EXPECT_EQ(ReadFileBytes(root / "outside" / "kept"), "kept");
    // Just "kept" may be there; a second entry would mean that x.tgz was created through the
    // linked folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "outside"), fs::directory_iterator()), 1);

    // A ".." is accepted as long as the path stays below base: this one comes down to
    // charts/new.tgz.
    const auto opened = cr::lib::OpenBelow(base, "./charts/../charts/new.tgz", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(opened) << opened.error().message();
    // The descriptor belongs to the caller, who has to close it.
    const int fd = *opened;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    EXPECT_EQ(ReadFileBytes(base / "charts" / "new.tgz"), "new");
}

TEST(JoinInsideTest, KeepsPathsInsideTheBase) {
    EXPECT_EQ(cr::lib::JoinInside("/b", "charts/x.tgz"), fs::path("/b/charts/x.tgz"));
    // The ".." cancels "a" by text alone, so neither /b nor /b/a has to exist.
    EXPECT_EQ(cr::lib::JoinInside("/b", "./a/../x"), fs::path("/b/x"));
    EXPECT_EQ(cr::lib::JoinInside("/b", "../x"), std::nullopt);
    EXPECT_EQ(cr::lib::JoinInside("/b", "/etc/passwd"), std::nullopt);
}

}  // namespace
