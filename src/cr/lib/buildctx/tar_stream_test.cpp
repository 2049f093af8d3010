/*
 * Builds small directory trees in temporary folders, lists them with WalkContext and checks what
 * comes out, either in the listing itself or in the bytes that TarStream makes from it. The stream
 * tests drain the archive into memory; where entries are compared, libarchive parses it back, so
 * the expectations do not depend on this library's own idea of the format. Listing and streaming
 * are separate steps, and file contents are read from disk in the second one. The temporary folder
 * therefore has to live until the drain is over, and some tests change the tree between the two
 * steps to provoke an error.
 */
#include <cr/lib/buildctx/tar_stream.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

namespace cr::lib {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and removes it with its content at the end of the scope. An object that
// reads from the tree should be drained before that.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a temporary
        // string.
        std::string tmpl = (fs::temp_directory_path() / "cr-tar-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    // Creates missing parent folders and then writes the file. An existing file is truncated in
    // place and keeps its inode, which FileThatShrinksFailsTheStream relies on: the walk's
    // identity check still matches after the rewrite.
    void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
        const fs::path p = path / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        // Set explicitly because the umask may have cut the mode at creation. The temporary
        // ofstream above is already closed here, so a mode without write permission would not get
        // in the way of the content.
        chmod(p.c_str(), mode);
    }
};

// One entry as libarchive reports it. The two link strings stay empty when the entry is not of
// that kind, and Describe depends on this.
struct Read {
    std::string name;
    int type;
    mode_t perm;
    std::string content;
    std::string link;
    std::string hardlink;
};

// Reads until Read returns 0. That value ends a failed stream as well as a complete one, so
// callers look at Error() afterwards to tell them apart.
std::string Drain(ByteSource& src, std::size_t chunk) {
    std::string out;
    std::string buf(chunk, '\0');
    while (std::size_t n = src.Read(buf)) {
        out.append(buf.data(), n);
    }
    return out;
}

// Parses an archive held in memory into a list of entries, in archive order. The strings
// libarchive returns belong to the entry object, which the next header overwrites, so they are
// copied into Read at once.
std::vector<Read> ReadBack(const std::string& tar) {
    std::vector<Read> out;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK);
    archive_entry* e;
    int rc;
    // A warning still delivers a usable entry, so the loop goes on; end of archive or an error
    // stops it.
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        // The UTF-8 form is null when the name cannot be converted; the raw name is used then.
        const char* utf8 = archive_entry_pathname_utf8(e);
        Read r{utf8 != nullptr ? utf8 : archive_entry_pathname(e), static_cast<int>(archive_entry_filetype(e)),
               archive_entry_perm(e), "", archive_entry_symlink(e) ? archive_entry_symlink(e) : "",
               archive_entry_hardlink(e) ? archive_entry_hardlink(e) : ""};
        char buf[4096];
        la_ssize_t n;
        // Returns 0 at the end of the entry's data, so folders and links without data simply keep
        // an empty content.
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
            r.content.append(buf, static_cast<std::size_t>(n));
        }
        out.push_back(r);
    }
    EXPECT_EQ(archive_read_close(a), ARCHIVE_OK);
    archive_read_free(a);
    return out;
}

TEST(TarStream, WalkOrderModesLinksAndLongNames) {
    TempDir d;
    d.Write("b.txt", "bee", 0600);
    d.Write("a/z.sh", "#!/bin/sh\n", 0755);
    // 1000 bytes do not fill whole 512-byte blocks: the content takes two blocks, 1024 bytes, of
    // which 24 are padding that must not show up in the content read back.
    d.Write("a.txt", std::string(1000, 'x'));
    d.Write("\xc3\xa9t\xc3\xa9.txt", "summer");
    // 196 bytes, too long for the 100-byte ustar name field, but it can be cut at a slash into a
    // 121-byte prefix and a 74-byte name. The 120-byte name below has no slash to cut at, so the
    // two names exercise different ways of storing a long name.
    const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(70, 'f') + ".bin";
    d.Write(deep, "deep");
    const std::string flat = std::string(120, 'g');
    d.Write(flat, "flat");
    fs::create_symlink("b.txt", d.path / "link");
    fs::create_directory(d.path / "empty");

    IgnoreMatcher none;
    auto walked = WalkContext(d.path.string(), none, {});
    ASSERT_TRUE(walked) << ErrorText(walked).value_or("");
    TarStream tar(std::move(*walked));
    // 777 is not a multiple of 512, so reads end in the middle of headers, contents and padding.
    const std::string bytes = Drain(tar, 777);
    EXPECT_TRUE(tar.Error().empty());
    EXPECT_TRUE(tar.Finished());
    EXPECT_EQ(tar.BytesRead(), bytes.size());
    EXPECT_EQ(bytes.size() % 512, 0u);

    const auto got = ReadBack(bytes);
    std::vector<std::string> names;
    for (const auto& r : got) {
        names.push_back(r.name);
    }
    // Sorting applies to the names within one folder, not to whole paths. "a" comes before
    // "a.txt", so "a/z.sh" precedes "a.txt" although '.' is a smaller byte than '/'. The accented
    // name starts with byte 0xC3 and comes last.
    const std::vector<std::string> want = {
        "a/", "a/z.sh", "a.txt", "b.txt", std::string(60, 'd') + "/", std::string(60, 'd') + "/" + std::string(60, 'e') + "/",
        deep, "empty/", flat, "link", "\xc3\xa9t\xc3\xa9.txt"};
    EXPECT_EQ(names, want);
    for (const auto& r : got) {
        if (r.name == "a/z.sh") {
            EXPECT_EQ(r.perm, 0755u);
            EXPECT_EQ(r.content, "#!/bin/sh\n");
        } else if (r.name == "b.txt") {
            EXPECT_EQ(r.perm, 0600u);
            EXPECT_EQ(r.content, "bee");
        } else if (r.name == "a.txt") {
            EXPECT_EQ(r.content, std::string(1000, 'x'));
        } else if (r.name == "link") {
            EXPECT_EQ(r.type, AE_IFLNK);
            EXPECT_EQ(r.link, "b.txt");
        } else if (r.name == deep) {
            EXPECT_EQ(r.content, "deep");
        } else if (r.name == flat) {
            EXPECT_EQ(r.content, "flat");
        } else if (r.name == "empty/") {
            EXPECT_EQ(r.type, AE_IFDIR);
        }
    }
}

TEST(TarStream, IgnoreRulesAndAlwaysSentFiles) {
    TempDir d;
    d.Write(".dockerignore", "*\n");
    d.Write("build/Dockerfile", "FROM x\n");
    d.Write("build/junk", "j");
    d.Write("src/main.c", "int main;");
    // The matcher is built from this text, not from the .dockerignore written above, whose content
    // differs; the walk obeys the matcher it is given.
    auto ignore = IgnoreMatcher::Parse("*\n!src\n");
    ASSERT_TRUE(ignore);
    auto walked = WalkContext(d.path.string(), *ignore, {".dockerignore", "build/Dockerfile"});
    ASSERT_TRUE(walked);
    std::vector<std::string> names;
    for (const auto& e : walked->entries) {
        names.push_back(e.name);
    }
    // "build" is missing although a file below it is listed: sending build/Dockerfile does not
    // bring in its excluded folder. The names have no trailing slash because this is the listing,
    // not the archive.
    EXPECT_EQ(names, (std::vector<std::string>{".dockerignore", "build/Dockerfile", "src", "src/main.c"}));
}

// What the context packer sends, case by case, with the ignore file and the
// Dockerfile handled as the build front end does. Each entry reads
// "<type> <mode> <name>" with " -> <target>" for links and " = <content>" for
// files; the types are those of the tar headers (0 file, 1 hard link,
// 2 symbolic link, 5 folder).
struct PackCase {
    const char* name;
    const char* ignore;  // the .dockerignore text; nullptr: no ignore file
    // Name and content; the files are written with mode 0644.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> hard_links;  // new name, existing name
    std::vector<std::pair<std::string, std::string>> symlinks;    // name, target
    std::vector<std::string> empty_dirs;
    std::vector<std::string> want;  // besides the Dockerfile (and the ignore file)
};

// Turns an entry into one line of the table, for example "0 0644 c.txt = c". libarchive has no
// file type for hard links, so they are recognised by their target name, after folders and
// symbolic links have been ruled out.
std::string Describe(const Read& r) {
    char head[32];
    const char type = r.type == AE_IFDIR   ? '5'
                      : r.type == AE_IFLNK ? '2'
                      : !r.hardlink.empty() ? '1'
                                            : '0';
    std::snprintf(head, sizeof head, "%c %04o ", type, static_cast<unsigned>(r.perm));
    std::string out = head + r.name;
    if (type == '1') {
        out += " -> " + r.hardlink;
    } else if (type == '2') {
        out += " -> " + r.link;
    } else if (type == '0') {
        out += " = " + r.content;
    }
    return out;
}

TEST(TarStream, PackerTable) {
    // In the class case, `[!a]` is a plain set holding '!' and 'a', so it drops !bc.txt and
    // abc.txt and keeps xbc.txt, while `[^x]` drops ayz.txt and keeps xyz.txt. In the hard-link
    // case the data travels with a/copy.bin, not with the file created first, because "copy.bin"
    // sorts before "data.bin".
    const PackCase cases[] = {
        {"byte-order mark and CRLF in the ignore file", "\xEF\xBB\xBF" "a.log\r\n# note\r\nb.log\r\n",
         {{"a.log", "a"}, {"b.log", "b"}, {"c.txt", "c"}}, {}, {}, {},
         {"0 0644 .dockerignore = \xEF\xBB\xBF" "a.log\r\n# note\r\nb.log\r\n", "0 0644 c.txt = c"}},
        {"only a # in the first column starts a comment", "#a.txt\n  #hash.txt\n",
         {{"#hash.txt", "h"}, {"#a.txt", "a"}, {"a.txt", "x"}}, {}, {}, {},
         {"0 0644 #a.txt = a", "0 0644 .dockerignore = #a.txt\n  #hash.txt\n", "0 0644 a.txt = x"}},
        {"only ^ negates a class", "[!a]bc.txt\n[^x]yz.txt\n",
         {{"!bc.txt", "1"}, {"abc.txt", "2"}, {"xbc.txt", "3"}, {"xyz.txt", "4"}, {"ayz.txt", "5"}}, {}, {}, {},
         {"0 0644 .dockerignore = [!a]bc.txt\n[^x]yz.txt\n", "0 0644 xbc.txt = 3", "0 0644 xyz.txt = 4"}},
        {"exceptions inside ignored folders", "secret\n!secret/keep.txt\n",
         {{"secret/key.pem", "k"}, {"secret/keep.txt", "kept"}}, {}, {}, {},
         {"0 0644 .dockerignore = secret\n!secret/keep.txt\n", "0 0644 secret/keep.txt = kept"}},
        {"** at any depth", "**/*.tmp\n!sub/keep.tmp\n",
         {{"a.tmp", "1"}, {"sub/keep.tmp", "2"}, {"sub/deep/x.tmp", "3"}}, {}, {}, {},
         {"0 0644 .dockerignore = **/*.tmp\n!sub/keep.tmp\n", "5 0755 sub/", "5 0755 sub/deep/",
          "0 0644 sub/keep.tmp = 2"}},
        {"a file with several names is sent once", nullptr,
         {{"a/data.bin", "payload"}, {"z.txt", "z"}},
         {{"b.bin", "a/data.bin"}, {"a/copy.bin", "a/data.bin"}, {"y.txt", "z.txt"}}, {}, {},
         {"5 0755 a/", "0 0644 a/copy.bin = payload", "1 0644 a/data.bin -> a/copy.bin", "1 0644 b.bin -> a/copy.bin",
          "0 0644 y.txt = z", "1 0644 z.txt -> y.txt"}},
        {"an ignored first name leaves the next one to carry the data", "a.bin\n",
         {{"a.bin", "payload"}}, {{"b.bin", "a.bin"}, {"c.bin", "a.bin"}}, {}, {},
         {"0 0644 .dockerignore = a.bin\n", "0 0644 b.bin = payload", "1 0644 c.bin -> b.bin"}},
        {"links, empty folders and unusual names", nullptr,
         {{"sp ace/\xc3\xa9t\xc3\xa9.txt", "summer"}}, {}, {{"link", "sp ace"}, {"dangling", "nowhere"}},
         {"empty"},
         {"2 0777 dangling -> nowhere", "5 0755 empty/", "2 0777 link -> sp ace", "5 0755 sp ace/",
          "0 0644 sp ace/\xc3\xa9t\xc3\xa9.txt = summer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        d.Write("Dockerfile", "FROM x\n");
        if (c.ignore != nullptr) {
            d.Write(".dockerignore", c.ignore);
        }
        for (const auto& [name, content] : c.files) {
            d.Write(name, content);
        }
        for (const auto& dir : c.empty_dirs) {
            fs::create_directories(d.path / dir);
        }
        // Hard links need their existing file on disk, so this step has to follow the one that
        // writes the files.
        for (const auto& [name, existing] : c.hard_links) {
            fs::create_hard_link(d.path / existing, d.path / name);
        }
        for (const auto& [name, target] : c.symlinks) {
            fs::create_symlink(target, d.path / name);
        }
        // Folder modes depend on the umask, while the table expects 0755. is_directory() looks
        // through a symbolic link and chmod would follow it, hence the second test.
        for (const auto& entry : fs::recursive_directory_iterator(d.path)) {
            if (entry.is_directory() && !entry.is_symlink()) {
                chmod(entry.path().c_str(), 0755);
            }
        }
        auto ignore = IgnoreMatcher::Parse(c.ignore != nullptr ? c.ignore : "");
        ASSERT_TRUE(ignore) << ErrorText(ignore).value_or("");
        // .dockerignore is named here even in the cases that have none; the expected lists show
        // that a missing file adds no entry and no error.
        auto entries = WalkContext(d.path.string(), *ignore, {".dockerignore", "Dockerfile"});
        ASSERT_TRUE(entries) << ErrorText(entries).value_or("");
        TarStream tar(std::move(*entries));
        const std::string bytes = Drain(tar, 1000);
        EXPECT_TRUE(tar.Error().empty()) << tar.Error();
        std::vector<std::string> got;
        for (const auto& r : ReadBack(bytes)) {
            // The Dockerfile is in every case's context, so it is left out here instead of being
            // repeated in the table.
            if (r.name != "Dockerfile") {
                got.push_back(Describe(r));
            }
        }
        EXPECT_EQ(got, c.want);
    }
}

// Runs `walk` where permissions bind: as root, in a child process that has
// taken the identity of nobody first. Its text, or "skip" when the identity
// cannot be dropped.
std::string Unprivileged(const std::function<std::string()>& walk) {
    // An ordinary user is already bound by permissions, so the walk can run in this process.
    if (geteuid() != 0) {
        return walk();
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return "skip";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The groups go first: once setuid has given up root, the process may no longer change
        // them.
        const std::string out = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 ? walk() : "skip";
        const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be written a second time.
        _exit(written ? 0 : 1);
    }
    // The parent has to drop its own copy of the write end, or the read loop below would never see
    // the end of the pipe.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained; the other way round, a child with more text than
    // the pipe holds would block in write while the parent waits for it.
    waitpid(pid, &status, 0);
    return out;
}

// An excluded folder that the walk cannot read is skipped unread, unless a
// `!` line could name something inside it.
TEST(TarStream, ExcludedUnreadableFolder) {
    TempDir d;
    d.Write("Dockerfile", "FROM x\n");
    d.Write("foo", "f");
    d.Write("secret/key.pem", "k");
    // mkdtemp creates the folder with mode 0700, which would keep the unprivileged child out of
    // the context root itself.
    chmod(d.path.c_str(), 0755);
    chmod((d.path / "secret").c_str(), 0);
    struct Case {
        const char* ignore;
        std::string want;
    };
    // `!foo` cannot match anything below secret, so the folder stays unread and the walk succeeds.
    // `!secret/keep.txt` can, so the walk has to open the folder and reports that it may not.
    const Case cases[] = {
        {"secret\n!foo\n", "Dockerfile foo "},
        {"secret\n", "Dockerfile foo "},
        {"secret\n!secret/keep.txt\n", "no permission to read from '" + (d.path / "secret").string() + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignore);
        auto ignore = IgnoreMatcher::Parse(c.ignore);
        ASSERT_TRUE(ignore) << ErrorText(ignore).value_or("");
        // Names and error message share one string because the result may have to cross a pipe
        // from the child process.
        const std::string got = Unprivileged([&] {
            auto entries = WalkContext(d.path.string(), *ignore, {"Dockerfile"});
            if (!entries) {
                return entries.error().message();
            }
            std::string names;
            for (const auto& e : entries->entries) {
                names += e.name + " ";
            }
            return names;
        });
        if (got == "skip") {
            GTEST_SKIP() << "cannot give up root here";
        }
        EXPECT_EQ(got, c.want);
    }
    // Without root, the TempDir destructor could not list the folder while its mode is 0.
    chmod((d.path / "secret").c_str(), 0755);
}

// The file is rewritten in place, so it is still the same regular file when it is opened again.
// The listing says 5000 bytes and the disk now holds 5, and the stream has to report that
// difference as an error of its own.
TEST(TarStream, FileThatShrinksFailsTheStream) {
    TempDir d;
    d.Write("f", std::string(5000, 'a'));
    auto entries = WalkContext(d.path.string(), IgnoreMatcher(), {});
    ASSERT_TRUE(entries);
    d.Write("f", "short");
    TarStream tar(*entries);
    Drain(tar, 4096);
    EXPECT_NE(tar.Error().find("shrank"), std::string::npos) << tar.Error();
}

// The context changes between the walk and the upload. Whatever takes the
// place of a walked name (a link to a folder outside, another file, a FIFO
// that would block an open forever), nothing outside is read and the stream
// fails instead of reporting a whole context.
TEST(TarStream, NameReplacedAfterTheWalk) {
    struct Case {
        const char* name;
        // Runs after the walk and before the first read, so the listing still describes the old
        // tree.
        std::function<void(const fs::path& ctx, const fs::path& outside)> change;
    };
    const Case cases[] = {
        {"folder replaced by a link to a folder outside",
         [](const fs::path& ctx, const fs::path& outside) {
             fs::rename(ctx / "sub", ctx / "moved");
             fs::create_directory_symlink(outside, ctx / "sub");
         }},
        {"folder replaced by another folder",
         [](const fs::path& ctx, const fs::path&) {
             // The old folder is moved aside rather than deleted, so its inode stays in use and
             // cannot be given to the new folder, which would then pass for the old one.
             fs::rename(ctx / "sub", ctx / "moved");
             fs::create_directory(ctx / "sub");
             std::ofstream(ctx / "sub" / "data.txt") << "OUTSIDE";
         }},
        {"file replaced by a link to a file outside",
         [](const fs::path& ctx, const fs::path& outside) {
             fs::remove(ctx / "sub" / "data.txt");
             fs::create_symlink(outside / "data.txt", ctx / "sub" / "data.txt");
         }},
        {"file replaced by another file",
         [](const fs::path& ctx, const fs::path& outside) {
             // The copy is made next to the old file and then renamed over it. Both exist at the
             // same time, so they have different inodes, and the name switches to the new one in a
             // single step.
             fs::copy_file(outside / "data.txt", ctx / "sub" / "new");
             fs::rename(ctx / "sub" / "new", ctx / "sub" / "data.txt");
         }},
        {"file replaced by a FIFO",
         [](const fs::path& ctx, const fs::path&) {
             fs::remove(ctx / "sub" / "data.txt");
             ASSERT_EQ(mkfifo((ctx / "sub" / "data.txt").c_str(), 0644), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir ctx;
        TempDir outside;
        ctx.Write("a.txt", "first");
        ctx.Write("sub/data.txt", "inside");
        outside.Write("data.txt", "OUTSIDE");
        auto walked = WalkContext(ctx.path.string(), IgnoreMatcher(), {});
        ASSERT_TRUE(walked) << ErrorText(walked).value_or("");
        c.change(ctx.path, outside.path);

        TarStream tar(std::move(*walked));
        // Drained on another thread so that an open stuck on the FIFO shows up as a timeout
        // instead of hanging the whole test run.
        auto drained = std::async(std::launch::async, [&] { return Drain(tar, 4096); });
        if (drained.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Let a reader stuck in open() go before failing.
            const int fd = open((ctx.path / "sub" / "data.txt").c_str(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing succeeds on a FIFO only when a reader has it open or
            // is waiting to; otherwise it fails and there is nobody to release.
            if (fd >= 0) {
                close(fd);
            }
            // The task uses `tar` by reference, so it has to end before this round of the loop
            // does.
            drained.wait();
            ADD_FAILURE() << "the stream blocked";
            continue;
        }
        const std::string bytes = drained.get();
        EXPECT_EQ(bytes.find("OUTSIDE"), std::string::npos);
        EXPECT_NE(tar.Error().find("changed while being sent"), std::string::npos) << tar.Error();
        // Finished() is also true after a failure, so it says that the stream is over, not that
        // the context is complete.
        EXPECT_TRUE(tar.Finished());
    }
}

TEST(TarStream, MissingRootIsReported) {
    EXPECT_EQ(ErrorText(WalkContext("/nonexistent/cr-ctx", IgnoreMatcher(), {})), "can't stat '/nonexistent/cr-ctx'");
}

// The ustar size field holds 11 octal digits, which ends just below 8 GiB (8589934592). 10 << 30
// is 10737418240 and needs the extension.
TEST(TarStream, PaxHeaderForHugeSize) {
    ContextEntry e;
    e.name = "big";
    e.size = 10ULL << 30;
    const std::string h = TarHeader(e);
    ASSERT_EQ(h.size(), 3u * 512);  // pax header + record block + ustar block
    // Byte 156 of a tar header is the type flag; 'x' marks a pax header that applies to the next
    // entry. Its record would read "20 size=10737418240", where 20 counts the whole record
    // including the line break.
    EXPECT_EQ(h[156], 'x');
    EXPECT_NE(h.find("size=10737418240\n"), std::string::npos);
}

}  // namespace
}  // namespace cr::lib
