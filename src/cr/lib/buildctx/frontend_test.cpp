/*
 * Drives RunBuild from settings to printed text, with a fake engine in place of a build service. A
 * test fills a temporary context folder, sets the answer or the call error that FakeEngine gives
 * back, and captures both output streams as strings. The fake reads the whole tar before it
 * returns and keeps the entry names and options, so tests can compare what was sent as well as
 * what was shown. Since the context is fully read by then, the upload display comes down to one
 * final line.
 */
#include <cr/lib/buildctx/frontend.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_source.hpp"

namespace cr::lib {
namespace {

namespace fs = std::filesystem;

// Stands in for the engine. Set answer or call_error before the run, and read got and names after
// it.
class FakeEngine : public EngineClient {
public:
    std::string answer;
    std::string call_error;
    ImageBuildOptions got;
    std::vector<std::string> names;  // entries of the received tar

    ImageBuildResponse ImageBuild(ByteSource& context, const ImageBuildOptions& options) override {
        got = options;
        std::string tar;
        char buf[1000];
        // Read returns 0 at the end of the stream. The odd buffer size does not line up with tar's
        // 512-byte blocks, so reads also end in the middle of a block.
        while (std::size_t n = context.Read(buf)) {
            tar.append(buf, n);
        }
        archive* a = archive_read_new();
        archive_read_support_format_tar(a);
        archive_read_open_memory(a, tar.data(), tar.size());
        archive_entry* e;
        // Stops at the first result other than ARCHIVE_OK, be it the end or an error, so a damaged
        // tar shows up as missing names.
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            // Names are added and not cleared, so an engine used for several builds holds the
            // entries of them together.
            names.emplace_back(archive_entry_pathname(e));
        }
        archive_read_free(a);
        ImageBuildResponse r;
        r.error = call_error;
        // With a call error the body stays null, the other form of response that RunBuild has to
        // accept.
        if (call_error.empty()) {
            r.body = std::make_unique<StringSource>(answer);
        }
        return r;
    }
    std::string DaemonHost() override { return ""; }
};

// A temporary context folder that starts with a valid Dockerfile and is deleted with the object.
struct Context {
    fs::path dir;
    Context() {
        // mkdtemp writes the final name over the X characters, so it needs a string that can be
        // changed.
        std::string tmpl = (fs::temp_directory_path() / "cr-ctx-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        Write("Dockerfile", "FROM scratch\n");
    }
    ~Context() { fs::remove_all(dir); }
    void Write(const std::string& rel, const std::string& content) {
        // Creates parent folders first, as ofstream would fail silently without them.
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << content;
    }
};

// What one run gave: no error means success.
struct Outcome {
    std::optional<std::string> error;
    std::string out, err;
};

// Says that the output is no terminal, so the '\r' progress lines stay out of the captured text.
Outcome RunFrontEnd(BuildSettings s, FakeEngine& engine) {
    std::ostringstream out, err;
    BuildStreams io{out, err, false, 80};
    Outcome o;
    o.error = ErrorText(RunBuild(s, engine, io));
    o.out = out.str();
    o.err = err.str();
    return o;
}

// 64 hex digits after the prefix, the exact length that a sha256 ID must have to be accepted.
const std::string k_image_id = "sha256:" + std::string(32, 'a') + std::string(32, '0');
// Three JSON objects with nothing between them, so the reader has to find where each one ends.
const std::string k_answer = "{\"stream\":\"Step 1/1 : FROM scratch\\n\"}{\"aux\":{\"ID\":\"" + k_image_id +
                             "\"}}{\"stream\":\"Successfully built abc\\n\"}";

TEST(BuildFrontEnd, SendsContextAndRendersAnswer) {
    Context c;
    c.Write(".dockerignore", "*.log\nsecret/\n");
    c.Write("app.log", "x");
    c.Write("secret/key", "k");
    c.Write("src/a.c", "int a;");
    FakeEngine engine;
    engine.answer = k_answer;
    // A bare name takes its value from the environment, so a variable set there would change the
    // expected map.
    unsetenv("CR_TEST_BARE_ARG");
    BuildSettings s;
    s.context = c.dir.string();
    s.tag = "host.example/ns/app:1";
    s.no_cache = true;
    s.build_args = {"A=1", "CR_TEST_BARE_ARG", "C=x=y", "A=2"};
    const auto o = RunFrontEnd(s, engine);
    ASSERT_FALSE(o.error.has_value()) << *o.error;
    // 4.608kB is nine tar blocks of 512 bytes: four headers, one content block for each of the
    // three files and two closing zero blocks.
    EXPECT_EQ(o.out, "Sending build context to Docker daemon  4.608kB\n"
                     "Step 1/1 : FROM scratch\nSuccessfully built abc\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(engine.names, (std::vector<std::string>{".dockerignore", "Dockerfile", "src/", "src/a.c"}));
    EXPECT_EQ(engine.got.tags, std::vector<std::string>{"host.example/ns/app:1"});
    EXPECT_EQ(engine.got.dockerfile, "Dockerfile");
    EXPECT_TRUE(engine.got.no_cache);
    EXPECT_FALSE(engine.got.pull);
    // The second A replaces the first, C is split at its first '=' and the bare name has no value.
    const std::map<std::string, std::optional<std::string>> args = {
        {"A", "2"}, {"C", "x=y"}, {"CR_TEST_BARE_ARG", std::nullopt}};
    EXPECT_EQ(engine.got.build_args, args);
}

TEST(BuildFrontEnd, QuietKeepsOutputUntilItFails) {
    Context c;
    FakeEngine engine;
    engine.answer = k_answer;
    BuildSettings s;
    s.context = c.dir.string();
    s.quiet = true;
    auto o = RunFrontEnd(s, engine);
    ASSERT_FALSE(o.error.has_value());
    // On success the ID is the whole output; the progress line and the steps are dropped.
    EXPECT_EQ(o.out, k_image_id + "\n");
    EXPECT_EQ(o.err, "");

    // The error has no code, so the message below shows 1.
    engine.answer = "{\"stream\":\"Step 1/1 : FROM scratch\\n\"}{\"errorDetail\":{\"message\":\"boom\"}}";
    o = RunFrontEnd(s, engine);
    EXPECT_EQ(o.error, "Status: boom, Code: 1");
    EXPECT_EQ(o.out, "");
    // The kept text appears on the error stream. Its size is four blocks of 512 bytes: the
    // Dockerfile's header and content and two closing blocks.
    EXPECT_EQ(o.err, "Sending build context to Docker daemon  2.048kB\nStep 1/1 : FROM scratch\n");
}

// The image ID printed by a quiet build is only ever a digest; anything else
// the server calls an ID is reported, escaped, and not printed as the result.
TEST(BuildFrontEnd, QuietPrintsOnlyADigest) {
    Context c;
    FakeEngine engine;
    BuildSettings s;
    s.context = c.dir.string();
    s.quiet = true;
    const std::string sha512 = "sha512:" + std::string(128, 'f');
    struct Case {
        std::string id_json;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"\"" + sha512 + "\"", sha512 + "\n", ""},
        {"\"sha256:abc\"", "", "unexpected aux content {\"ID\":\"sha256:abc\"}\n"},
        {"\"sha256:" + std::string(64, 'A') + "\"", "", "unexpected aux content {\"ID\":\"sha256:" + std::string(64, 'A') + "\"}\n"},
        {"\"" + k_image_id + "\\u001b]52;c;cm0K\\u0007\"", "",
         "unexpected aux content {\"ID\":\"" + k_image_id + "\\u001b]52;c;cm0K\\u0007\"}\n"},
        {"\"\\u009b2J" + k_image_id + "\"", "", "unexpected aux content {\"ID\":\"\\u009b2J" + k_image_id + "\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id_json);
        engine.answer = "{\"stream\":\"Step 1/1 : FROM scratch\\n\"}{\"aux\":{\"ID\":" + c.id_json + "}}";
        const auto o = RunFrontEnd(s, engine);
        // A refused ID does not fail the build; it leaves the result line out.
        ASSERT_FALSE(o.error.has_value()) << *o.error;
        EXPECT_EQ(o.out, c.out);
        const std::string prefix = "Failed to parse aux message: ";
        // Compares what follows the fixed prefix, so the table holds just the part that varies.
        EXPECT_EQ(o.err.empty() ? "" : o.err.substr(o.err.find(prefix) + prefix.size()), c.err);
    }
}

TEST(BuildFrontEnd, AnswerWithoutAnyMessageIsAFailure) {
    Context c;
    FakeEngine engine;
    BuildSettings s;
    s.context = c.dir.string();
    // Spaces and line ends alone count as an empty answer too.
    for (const char* answer : {"", " \r\n\n"}) {
        engine.answer = answer;
        for (bool quiet : {false, true}) {
            s.quiet = quiet;
            const auto o = RunFrontEnd(s, engine);
            EXPECT_EQ(o.error, "the build service sent an empty answer: no image was built");
            // The progress line moves to the error stream in quiet mode, since the failure copies
            // the kept output there; the other stream must stay empty.
            EXPECT_EQ(quiet ? o.err : o.out, "Sending build context to Docker daemon  2.048kB\n");
            EXPECT_EQ(quiet ? o.out : o.err, "");
        }
    }
}

TEST(BuildFrontEnd, DockerfileInSubfolderAndAlwaysSent) {
    Context c;
    // The patterns exclude the Dockerfile's folder and the ignore file itself, yet both files have
    // to be sent.
    c.Write(".dockerignore", "build\n.dockerignore\n");
    c.Write("build/Dockerfile.web", "FROM scratch\n");
    c.Write("build/other", "o");
    FakeEngine engine;
    engine.answer = k_answer;
    BuildSettings s;
    s.context = c.dir.string();
    s.file = (c.dir / "build" / "Dockerfile.web").string();
    const auto o = RunFrontEnd(s, engine);
    ASSERT_FALSE(o.error.has_value()) << *o.error;
    EXPECT_EQ(engine.got.dockerfile, "build/Dockerfile.web");
    // build/other stays out, and so does an entry for the build folder itself; the Dockerfile
    // inside it is listed alone.
    EXPECT_EQ(engine.names, (std::vector<std::string>{".dockerignore", "Dockerfile", "build/Dockerfile.web"}));
}

TEST(BuildFrontEnd, ErrorTexts) {
    Context c;
    FakeEngine engine;
    BuildSettings s;
    s.context = (c.dir / "missing").string();
    EXPECT_EQ(RunFrontEnd(s, engine).error, "unable to prepare context: path \"" + s.context + "\" not found");

    s.context = c.dir.string();
    // An existing file outside the context gets past the search for the Dockerfile and fails at
    // the prefix check.
    s.file = "/etc/hostname";
    auto o = RunFrontEnd(s, engine);
    ASSERT_TRUE(o.error);
    // Compares the beginning only, because the rest holds the temporary folder's real path.
    EXPECT_EQ(o.error->rfind("cannot canonicalize dockerfile path /etc/hostname: ", 0), 0u) << *o.error;

    s.file = (c.dir / "nope").string();
    EXPECT_EQ(RunFrontEnd(s, engine).error, "unable to prepare context: Cannot locate specified Dockerfile: " + s.file);

    s.file.clear();
    // The bracket is never closed, so the pattern cannot be parsed; the error quotes it.
    c.Write(".dockerignore", "[oops\n");
    EXPECT_EQ(RunFrontEnd(s, engine).error,
              "unable to prepare context: .dockerignore: syntax error in pattern \"[oops\"");

    // With the broken ignore file left in place, the last case below would stop there and not
    // reach the engine.
    fs::remove(c.dir / ".dockerignore");
    // Build arguments are parsed before the context is looked at, and an empty key is refused.
    s.build_args = {"=x"};
    EXPECT_EQ(RunFrontEnd(s, engine).error,
              "invalid argument \"=x\" for \"--build-arg\" flag: invalid environment variable: =x");

    s.build_args.clear();
    engine.call_error = "connection refused";
    EXPECT_EQ(RunFrontEnd(s, engine).error, "connection refused");
    // The fake reads the context before it reports its error, so names are there even though the
    // call failed.
    EXPECT_TRUE(engine.names.size() > 0);
}

// The context is read and checked with a running count, which ends before
// anything is written or sent.
TEST(BuildFrontEnd, ReportsHowManyEntriesWereChecked) {
    Context c;
    c.Write(".dockerignore", "skip\n");
    c.Write("a/one", "1");
    c.Write("skip/two", "2");
    FakeEngine engine;
    engine.answer = k_answer;
    BuildSettings s;
    s.context = c.dir.string();
    std::ostringstream out, err;
    std::vector<std::string> calls;
    BuildStreams io{out, err, false, 80};
    io.checking = [&](std::uint64_t seen, bool done) {
        // Notes the size of the output at the moment of the last call; 0 shows that nothing had
        // been written by then.
        calls.push_back(done ? "done, output " + std::to_string(out.str().size()) : std::to_string(seen));
    };
    EXPECT_EQ(ErrorText(RunBuild(s, engine, io)), std::nullopt);
    // .dockerignore, Dockerfile, a, a/one, skip (not read)
    EXPECT_EQ(calls, (std::vector<std::string>{"1", "2", "3", "4", "5", "done, output 0"}));
}

TEST(BuildFrontEnd, UnreadableFileStopsBeforeSending) {
    // Root passes over permission bits, so the file below would be readable and the expected error
    // would not come.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    Context c;
    c.Write("locked", "x");
    fs::permissions(c.dir / "locked", fs::perms::none);
    FakeEngine engine;
    BuildSettings s;
    s.context = c.dir.string();
    EXPECT_EQ(RunFrontEnd(s, engine).error,
              "error checking context: 'no permission to read from '" + (c.dir / "locked").string() + "''.");
    // An empty list shows that the error came from the walk, before the engine was called.
    EXPECT_TRUE(engine.names.empty());
}

// An ignore file that is a FIFO or a link to an endless device stops the build
// with its name, before anything is sent. In a child under an alarm, so that a
// read that blocks fails the test instead of holding the suite.
TEST(BuildFrontEnd, SpecialIgnoreFileStopsWithoutBlocking) {
    Context c;
    const std::string ignore = (c.dir / ".dockerignore").string();
    for (const bool fifo : {true, false}) {
        // Takes away the FIFO before the second round; in the first there is nothing to remove,
        // which is no error.
        fs::remove(ignore);
        if (fifo) {
            ASSERT_EQ(mkfifo(ignore.c_str(), 0600), 0);
        } else {
            fs::create_symlink("/dev/zero", ignore);
        }
        // If the read blocks, the alarm signal ends the child and it does not exit with code 0.
        // The child prints the error text for a failing test to show. std::exit does not run
        // destructors of local objects, so the parent's context folder is still there.
        EXPECT_EXIT(
            {
                alarm(20);
                FakeEngine engine;
                BuildSettings s;
                s.context = c.dir.string();
                const auto error = RunFrontEnd(s, engine).error;
                const bool ok = error == "unable to prepare context: read " + ignore + ": not a regular file" &&
                                engine.names.empty();
                std::fprintf(stderr, "%s\n", error.value_or("no error").c_str());
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (fifo ? "FIFO" : "link to /dev/zero");
        // Checked in the parent: the build must leave the ignore file in place as it found it.
        EXPECT_TRUE(fs::is_symlink(ignore) || fs::status(ignore).type() == fs::file_type::fifo);
    }
}

}  // namespace
}  // namespace cr::lib
