// `build` end to end: the plug-in packs a context, streams it to cr-sandbox's
// build endpoint and renders the answer.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_exe.hpp"
#include "support/sandbox.hpp"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

// Undoes the encoding of a URL query: '+' becomes a space and %XX the byte with that hex value, so
// "app%3A1" gives "app:1". A '%' with fewer than two characters after it is kept as it is; one
// followed by no hex digit makes std::stoi throw, which fails the test.
std::string Decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // Passes the two digits; the loop's own step passes the '%'.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits first and decodes each piece afterwards, so an encoded '&' or '=' inside a value does not
// cut it: "t=a%26b&pull=true" gives t "a&b" and pull "true". A name that comes twice keeps its
// last value.
std::map<std::string, std::string> QueryOf(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    // After the last pair i is one past the size, which ends the loop. An empty query needs its
    // own test, since 0 <= 0 would otherwise add an entry with an empty name.
    while (i <= query.size() && !query.empty()) {
        auto j = query.find('&', i);
        if (j == std::string::npos) {
            j = query.size();
        }
        const std::string kv = query.substr(i, j - i);
        const auto eq = kv.find('=');
        // Without a '=' eq is npos, so substr takes the whole piece as the name and the value is
        // empty. The first '=' separates, so a value may contain more of them.
        out[Decode(kv.substr(0, eq))] = eq == std::string::npos ? "" : Decode(kv.substr(eq + 1));
        i = j + 1;
    }
    return out;
}

// Image and layer identifiers change with content and time; tests compare the rest.
std::string Mask(const std::string& text) {
    // Covers the short form of 12 digits as well as the full 64. Shorter runs of hex letters in
    // ordinary words stay, and so does a "sha256:" in front.
    static const std::regex hex("[0-9a-f]{12,64}");
    return std::regex_replace(text, hex, "<id>");
}

// The tests share one sandbox, started before the first and deleted after the last. What a test
// changes in it is reset in SetUp, while the home, the environment and the context folder belong
// to the single test.
class BuildE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_sandbox = new Sandbox(); }
    static void TearDownTestSuite() {
        delete s_sandbox;
        s_sandbox = nullptr;
    }

    void SetUp() override {
        // Tests count requests and read builds[0], so those of the previous test must be gone
        // before this one starts.
        s_sandbox->reset();
        env = s_sandbox->write_home(home.Path());
        ctx = home.Path() + "/ctx";
        // The default context is this one file of 29 bytes with two steps; the sizes and step
        // lines expected below depend on it.
        Write("Dockerfile", "FROM alpine:3\nLABEL app=demo\n");
    }

    // Creates or replaces a file in the context, with its parent folders. The mode is set by chmod
    // because the umask would cut the one given at creation. Parent folders do get the umask's
    // mode, so tests that compare folder modes set them themselves.
    void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
        const fs::path p = fs::path(ctx) / rel;
        fs::create_directories(p.parent_path());
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the plug-in can read the file.
        std::ofstream(p, std::ios::binary) << content;
        chmod(p.c_str(), mode);
    }

    // Runs `build` with `args` after it. `extra` is applied after the home's environment, so it
    // wins where both name a variable.
    RunResult Build(std::vector<std::string> args, const std::string& cwd = {},
                    std::map<std::string, std::string> extra = {}) {
        RunOptions o;
        for (const auto& [k, v] : env) {
            o.env[k] = v;
        }
        for (const auto& [k, v] : extra) {
            o.env[k] = v;
        }
        o.home = home.Path();
        o.cwd = cwd;
        o.timeout = std::chrono::seconds(120);
        args.insert(args.begin(), "build");
        return RunPlugin(args, o);
    }

    // Leaves out the other requests a run makes, such as the token refresh, and keeps the order of
    // arrival. Builds that were answered with an injected fault count as well.
    std::vector<ReceivedRequest> Builds() {
        std::vector<ReceivedRequest> out;
        for (auto& r : s_sandbox->requests()) {
            if (r.path == "/api/v1/builds") {
                out.push_back(r);
            }
        }
        return out;
    }

    std::string Host() const { return s_sandbox->registry_host(); }

    // The entries of a received build context, one "<type> <mode> <size> <name>" line each.
    static std::vector<std::string> EntryLines(const ReceivedBuildContext& received) {
        // The type is the tar format's own character: 0 a file, 1 a hard link, 5 a folder. The
        // mode is octal and the size is padded to five columns, so the default Dockerfile reads "0
        // 0644    29 Dockerfile".
        std::vector<std::string> lines;
        for (const auto& e : received.entries) {
            // snprintf cuts a line at 255 characters, so a very long name would be compared
            // shortened.
            char line[256];
            std::snprintf(line, sizeof line, "%c %04o %5llu %s", e.type, e.mode,
                          static_cast<unsigned long long>(e.size), e.name.c_str());
            lines.push_back(line);
        }
        return lines;
    }

    static Sandbox* s_sandbox;
    TempHome home;
    std::map<std::string, std::optional<std::string>> env;
    std::string ctx;
};

// A static member that is not inline needs this one definition outside the class.
Sandbox* BuildE2E::s_sandbox = nullptr;

TEST_F(BuildE2E, IgnoreRulesHoldInTheReceivedTar) {
    // The ignore file names itself and the Dockerfile: both are sent anyway.
    Write(".dockerignore",
          "# local files\n*.log\nsecret\n!secret/keep.txt\n**/*.tmp\n!sub/keep.tmp\nDockerfile\n.dockerignore\n");
    Write("app.txt", "hello\n");
    Write("debug.log", "noise");
    Write("secret/key.pem", "PRIVATE");
    Write("secret/keep.txt", "kept", 0600);
    Write("sub/run.sh", "#!/bin/sh\n", 0755);
    Write("sub/cache.tmp", "scratch");
    Write("sub/keep.tmp", "wanted", 0640);
    Write("sub/deep/x.tmp", "scratch");
    // The folders' modes are compared below, so they must not depend on the umask. secret/ needs
    // none: just the file brought back from it is sent, without an entry for the folder.
    chmod((ctx + "/sub").c_str(), 0755);
    chmod((ctx + "/sub/deep").c_str(), 0700);
    const auto r = Build({"--no-cache", "-t", "mara-apps/app:1", ctx});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Mask(r.out),
              "Sending build context to Docker daemon  8.192kB\n"
              "Step 1/2 : FROM alpine:3\n"
              " ---> <id>\n"
              "Step 2/2 : LABEL app=demo\n"
              " ---> <id>\n"
              "Successfully built <id>\n"
              "Successfully tagged 127.0.0.1/mara-apps/app:1\n"
              "\n"
              "OK\n");
    EXPECT_EQ(r.err, "");

    const auto builds = Builds();
    ASSERT_EQ(builds.size(), 1u);
    const auto q = QueryOf(builds[0].query);
    EXPECT_EQ(q.at("t"), Host() + "/mara-apps/app:1");
    EXPECT_EQ(q.at("dockerfile"), "Dockerfile");
    EXPECT_EQ(q.at("nocache"), "true");
    EXPECT_EQ(q.at("pull"), "false");
    EXPECT_EQ(q.at("buildargs"), "{}");
    // The token was refreshed before the build; the build carries the new pair.
    const auto host = nlohmann::json::parse(*home.ReadFile(home.HostConfigPath()));
    EXPECT_EQ(builds[0].header("refreshtoken"), host["IAMRefreshToken"].get<std::string>());
    EXPECT_EQ(builds[0].header("authorization"), host["IAMToken"].get<std::string>());
    // Eight headers of 512 bytes make 4096, the six files fill one 512-byte block each (3072), and
    // two closing blocks add 1024: 8192 in total, the 8.192kB of the progress line.
    EXPECT_EQ(builds[0].body_size, 8192u);

    // The tar the server received, entry by entry: names in lexical order,
    // permission bits as on disk, excluded files left out, re-included ones sent.
    const auto received = s_sandbox->last_build_context();
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(received->complete) << received->error;
    EXPECT_EQ(received->bytes, 8192u);
    const std::vector<std::string> got = EntryLines(*received);
    // Order is by byte value: '.' before capitals, capitals before small letters. sub/deep/ is
    // sent although its one file is excluded.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "0 0644    92 .dockerignore",
                       "0 0644    29 Dockerfile",
                       "0 0644     6 app.txt",
                       "0 0600     4 secret/keep.txt",
                       "5 0755     0 sub/",
                       "5 0700     0 sub/deep/",
                       "0 0640     6 sub/keep.tmp",
                       "0 0755    10 sub/run.sh",
                   }));
}

// A file with several names goes once; the Dockerfile may be a later name,
// sent as a hard link to the first one, and still builds.
TEST_F(BuildE2E, FileWithSeveralNamesIsSentOnce) {
    // SetUp wrote a Dockerfile, and create_hard_link throws if the new name already exists.
    fs::remove(fs::path(ctx) / "Dockerfile");
    Write("Containerfile", "FROM alpine:3\nLABEL app=linked\n");
    fs::create_hard_link(fs::path(ctx) / "Containerfile", fs::path(ctx) / "Dockerfile");
    Write("data/blob.bin", std::string(3000, 'b'));
    fs::create_hard_link(fs::path(ctx) / "data/blob.bin", fs::path(ctx) / "data/copy.bin");
    chmod((ctx + "/data").c_str(), 0755);
    const auto r = Build({"-t", "mara-apps/app:1", ctx});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // This label is in the shared content alone, so the builder must have followed the link to
    // find it.
    EXPECT_NE(r.out.find("Step 2/2 : LABEL app=linked"), std::string::npos) << r.out;

    const auto received = s_sandbox->last_build_context();
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(received->complete) << received->error;
    const std::vector<std::string> got = EntryLines(*received);
    // The name that sorts first carries the content, the later one is a link of size 0:
    // Containerfile before Dockerfile, blob.bin before copy.bin.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "0 0644    31 Containerfile",
                       "1 0644     0 Dockerfile",
                       "5 0755     0 data/",
                       "0 0644  3000 data/blob.bin",
                       "1 0644     0 data/copy.bin",
                   }));
}

// A folder the user cannot read, excluded by the ignore file and named by no
// `!` line, is skipped without being read. (Root reads every folder.)
TEST_F(BuildE2E, ExcludedUnreadableFolderIsSkipped) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads every folder";
    }
    // `!foo` is there on purpose: a `!` line exists, but it names nothing below secret, so the
    // folder still need not be opened.
    Write(".dockerignore", "secret\n!foo\n");
    Write("foo", "f");
    Write("secret/key.pem", "PRIVATE");
    chmod((ctx + "/secret").c_str(), 0);
    const auto r = Build({"-t", "mara-apps/app:1", ctx});
    // Access comes back before the first assertion, which would leave the test on failure: a
    // folder of mode 0 with a file in it cannot be emptied.
    chmod((ctx + "/secret").c_str(), 0755);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto received = s_sandbox->last_build_context();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(EntryLines(*received), (std::vector<std::string>{
                                         "0 0644    12 .dockerignore",
                                         "0 0644    29 Dockerfile",
                                         "0 0644     1 foo",
                                     }));
}

// The arguments arrive as one JSON object sorted by name, whatever their order on the command
// line, and C, given without a value, becomes null. The Dockerfile declares just A and B, so C
// alone is warned about and the build still succeeds.
TEST_F(BuildE2E, DockerfileInSubfolderAndBuildArgsInOrder) {
    Write("build/web.Dockerfile", "FROM alpine:3\nARG A\nARG B\n");
    const auto r = Build({"-f", "build/web.Dockerfile", "--build-arg", "B=2", "--build-arg", "A=1", "--build-arg",
                          "C", "--pull", "--tag", "mara-apps/web", "."},
                         ctx);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[Warning] One or more build-args [C] were not consumed"), std::string::npos) << r.out;
    const auto builds = Builds();
    ASSERT_EQ(builds.size(), 1u);
    const auto q = QueryOf(builds[0].query);
    EXPECT_EQ(q.at("dockerfile"), "build/web.Dockerfile");
    EXPECT_EQ(q.at("buildargs"), "{\"A\":\"1\",\"B\":\"2\",\"C\":null}");
    EXPECT_EQ(q.at("pull"), "true");
    // A name without a tag is sent without one; no ":latest" is added.
    EXPECT_EQ(q.at("t"), Host() + "/mara-apps/web");
}

TEST_F(BuildE2E, QuietPrintsOnlyTheImageId) {
    const auto r = Build({"-q", "-t", "mara-apps/app:q", ctx});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // regex_match has to cover the whole output, so a single progress or step line would fail it.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("sha256:[0-9a-f]{64}\n\nOK\n"))) << r.out;
    EXPECT_EQ(r.err, "");
}

// In quiet mode the progress is held back: a success drops it, as the test above shows, and a
// failure writes it to standard error, leaving standard output to the FAILED message.
TEST_F(BuildE2E, QuietFailureWritesTheKeptOutputToStandardError) {
    Write("Dockerfile", "FROM alpine:3\nRUN false\n");
    const auto r = Build({"--quiet", "-t", "mara-apps/app:bad", ctx});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "FAILED\nStatus: The command '/bin/sh -c false' returned a non-zero code: 1, Code: 1\n\n\n");
    EXPECT_EQ(Mask(r.err),
              "Sending build context to Docker daemon  2.048kB\n"
              "Step 1/2 : FROM alpine:3\n"
              " ---> <id>\n"
              "Step 2/2 : RUN false\n"
              " ---> Running in <id>\n");
}

// The command's code 3 shows in the message, while the plug-in itself exits with 1. Without
// --quiet the steps and the failure share standard output.
TEST_F(BuildE2E, ErrorInTheStreamEndsWithStatusAndCode) {
    Write("Dockerfile", "FROM alpine:3\nRUN exit 3\n");
    const auto r = Build({"-t", "mara-apps/app:bad", ctx});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Mask(r.out),
              "Sending build context to Docker daemon  2.048kB\n"
              "Step 1/2 : FROM alpine:3\n"
              " ---> <id>\n"
              "Step 2/2 : RUN exit 3\n"
              " ---> Running in <id>\n"
              "FAILED\n"
              "Status: The command '/bin/sh -c exit 3' returned a non-zero code: 3, Code: 3\n\n\n");
}

// A leading slash stands for the sandbox's registry and is not doubled; a name with a host of its
// own goes out unchanged. The second build is judged by its request, not by its result.
TEST_F(BuildE2E, TagsWithAndWithoutHost) {
    auto r = Build({"-t", "/mara-apps/app:2", ctx});
    EXPECT_EQ(r.status, 0) << r.out;
    r = Build({"-t", "registry.example.test/mara-apps/app:3", ctx});
    const auto builds = Builds();
    ASSERT_EQ(builds.size(), 2u);
    EXPECT_EQ(QueryOf(builds[0].query).at("t"), Host() + "/mara-apps/app:2");
    EXPECT_EQ(QueryOf(builds[1].query).at("t"), "registry.example.test/mara-apps/app:3");
}

TEST_F(BuildE2E, FailuresBeforeAnythingIsSent) {
    auto r = Build({ctx});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "FAILED\nThe supplied image name was invalid.\nCorrect the image name, and try again.\n\n\n");

    r = Build({"-t", "mara-apps/app:1", ctx + "/missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "FAILED\nunable to prepare context: path \"" + ctx + "/missing\" not found\n\n\n");

    // A relative path is resolved against the working folder, so the message shows the same full
    // path as above.
    r = Build({"-t", "mara-apps/app:1", "missing"}, ctx);
    EXPECT_EQ(r.out, "FAILED\nunable to prepare context: path \"" + ctx + "/missing\" not found\n\n\n");
    // Covers the three runs together, since nothing resets the sandbox between them.
    EXPECT_TRUE(Builds().empty());
}

TEST_F(BuildE2E, DroppedConnectionMidUpload) {
    // 4 << 20 is 4194304 bytes, far more than the small contexts of the other tests.
    Write("big.bin", std::string(4 << 20, 'b'));
    Fault f;
    f.method = "POST";
    f.path = "/api/v1/builds";
    f.action = Fault::Action::Drop;
    s_sandbox->inject(f);
    const auto r = Build({"-t", "mara-apps/app:1", ctx});
    EXPECT_EQ(r.status, 1);
    // The size in the progress line is left open; the test looks just for its beginning and for
    // the closing failure.
    EXPECT_NE(r.out.find("Sending build context to Docker daemon"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAILED\nStatus: An internal server error occurred., Code: 1\n\n\n"), std::string::npos)
        << r.out;
}

TEST_F(BuildE2E, EmptyAnswerIsAFailure) {
    // A 200 without a single message built nothing: that is no success, in
    // either mode.
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "plain");
        // Without this the second round would count the first one's build too. The home is not
        // written again and serves both rounds.
        s_sandbox->reset();
        Fault f;
        f.method = "POST";
        f.path = "/api/v1/builds";
        f.status = 200;
        f.body = "";
        s_sandbox->inject(f);
        std::vector<std::string> args = {"-t", "mara-apps/app:1", ctx};
        if (quiet) {
            args.insert(args.begin(), "-q");
        }
        const auto r = Build(args);
        EXPECT_EQ(r.status, 1);
        // One header, one block of content and two closing blocks of 512 bytes: 2048.
        const std::string sending = "Sending build context to Docker daemon  2.048kB\n";
        EXPECT_EQ(r.out, std::string(quiet ? "" : sending) +
                             "FAILED\nthe build service sent an empty answer: no image was built\n\n\n");
        // The progress changes streams with the mode: quiet keeps it back and writes it here
        // because the build failed.
        EXPECT_EQ(r.err, quiet ? sending : "");
        ASSERT_EQ(Builds().size(), 1u);
        EXPECT_EQ(Builds()[0].status, 200);
    }
}

TEST_F(BuildE2E, ExpiredTokenIsRefreshedBeforeTheBuild) {
    HomeOptions ho;
    ho.token_lifetime_s = 0;
    env = s_sandbox->write_home(home.Path(), ho);
    // Read before the run, which replaces the tokens in this file; the old pair is needed for the
    // trace check at the end.
    const auto before = nlohmann::json::parse(*home.ReadFile(home.HostConfigPath()));
    const auto r = Build({"-t", "mara-apps/app:1", ctx}, {}, {{"VELMORA_TRACE", "true"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto all = s_sandbox->requests();
    ASSERT_GE(all.size(), 2u);
    // all.size() means not found. iam keeps the first token request and build the last build
    // request; if no token was requested, iam stays at the end and the comparison below fails.
    std::size_t iam = all.size(), build = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].path == "/identity/token" && iam == all.size()) {
            iam = i;
        }
        if (all[i].path == "/api/v1/builds") {
            build = i;
        }
    }
    ASSERT_LT(iam, build);
    EXPECT_EQ(all[build].status, 200);
    const auto host = nlohmann::json::parse(*home.ReadFile(home.HostConfigPath()));
    EXPECT_EQ(all[build].header("authorization"), host["IAMToken"].get<std::string>());
    // The build request carries the refresh token, but no token, old or new,
    // shows in the trace, nor any byte of the context.
    EXPECT_EQ(all[build].header("refreshtoken"), host["IAMRefreshToken"].get<std::string>());
    // Shows that a trace was written at all; with an empty one the searches below would prove
    // nothing.
    EXPECT_NE(r.err.find("Request succeeded. response object: &{200 OK 200 "), std::string::npos) << r.err;
    for (const auto* tokens : {&before, &host}) {
        for (const char* key : {"IAMRefreshToken", "IAMToken"}) {
            std::string secret = (*tokens)[key].get<std::string>();
            // The bare token is searched for, so it is also found where the trace shows it without
            // the "Bearer " prefix of 7 characters.
            if (secret.rfind("Bearer ", 0) == 0) {
                secret.erase(0, 7);
            }
            // find reports an empty string at position 0 of every text, and a very short one could
            // match by chance.
            ASSERT_GE(secret.size(), 8u);
            EXPECT_EQ(r.err.find(secret), std::string::npos) << key << "\n" << r.err;
        }
    }
    // This text is in the Dockerfile, and so in the uploaded tar; finding it would mean that the
    // request's body was traced.
    EXPECT_EQ(r.err.find("LABEL app=demo"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace cr::test
