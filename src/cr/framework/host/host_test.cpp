/*
 * Exercises the configuration layer on real files: path rules, the host and CF files, the plug-in
 * settings and the atomic write beneath them. A typical test puts file content into a temporary
 * home, drives a `PluginContext` or `PluginConfig` through its public calls, then compares the
 * returned values, the collected error texts and the exact bytes and modes on disk. Files load on
 * first use, so the order of writing a file and first touching the object decides what is tested.
 * Environment variables and the file size limit belong to the whole process, so guards restore
 * them at scope end. Cases that could block, or that need several writers, run in child processes.
 */
#include <cr/framework/host/atomic_file.hpp>
#include <cr/framework/host/config_file.hpp>
#include <cr/framework/host/paths.hpp>
#include <cr/framework/host/plugin_config.hpp>
#include <cr/framework/host/plugin_context.hpp>

#include <support/run_exe.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cr::fw {
namespace {

using cr::test::TempHome;

// Sets or removes an environment variable for one test.
class ScopedEnv {
public:
    // A null `value` removes the variable, while "" sets it to an empty string; the path rules are
    // tested with both. Guards on the same name may be nested, because scopes end in reverse order
    // and each puts back what it found.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        if (old != nullptr) {
            // The text is copied before the variable changes, since the pointer from `getenv` may
            // no longer be valid after `setenv` or `unsetenv`.
            m_old = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // An empty optional means the variable did not exist, so it is removed again rather than
        // left behind as an empty string.
        if (m_old) {
            setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Returns the permission bits only, without the file type, so results compare directly with values
// such as 0600. A failed `stat` gives 0, which makes a missing file fail any comparison with a
// real mode.
unsigned FileMode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 0777;
}

bool RunningAsRoot() { return geteuid() == 0; }

// Makes every write beyond `bytes` fail (EFBIG), for root as for anybody.
class ScopedFileSizeLimit {
public:
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process; with the signal
    // ignored, the write fails with an error the code under test can report. The limit covers
    // every file this process writes, so keep the scope down to the one call being tested.
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        // Only the soft limit is lowered. An unprivileged process may raise it again up to the
        // unchanged hard limit, which is what lets the destructor restore it.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is lifted before the signal handler returns, so there is no moment when the small
    // limit is active and SIGXFSZ could end the process.
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_old_handler);
    }

private:
    rlimit m_old{};
    void (*m_old_handler)(int) = nullptr;
};

// The names in `folder`, sorted.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    // The iterator leaves out "." and ".." but does list other dot files, so lock files and
    // temporary files show up in the result. Its order is unspecified, hence the sort before
    // comparing.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Member order matters: `context` is built by `MakeContext`, which reads `home` and gives out a
// handler that writes to `errors`, so both must be declared before it. The context exists before a
// test body runs, yet a test can still write its files first, because nothing is loaded until the
// first getter or setter.
struct ContextFixture : ::testing::Test {
    TempHome home;
    std::vector<std::string> errors;
    std::unique_ptr<PluginContext> context = MakeContext();

    std::unique_ptr<PluginContext> MakeContext() {
        return std::make_unique<PluginContext>(home.ConfigDir(), "container-registry",
                                               [this](const std::string& e) { errors.push_back(e); });
    }
};

TEST(Paths, HomeAndConfigDirectoryRules) {
    // The variables that could decide the home directory are cleared first, so the machine running
    // the test cannot influence the result.
    ScopedEnv drive("HOMEDRIVE", nullptr);
    ScopedEnv path("HOMEPATH", nullptr);
    ScopedEnv profile("USERPROFILE", nullptr);
    ScopedEnv home("HOME", "/home/u");
    // An empty `VELMORA_HOME` counts as not set: the folder falls back to the user's home and
    // becomes "/home/u/.velmora".
    ScopedEnv velmora("VELMORA_HOME", "");
    EXPECT_EQ(UserHomeDir(), "/home/u");
    EXPECT_EQ(ConfigDir(), "/home/u/.velmora");
    {
        ScopedEnv p("USERPROFILE", "/profile");
        EXPECT_EQ(UserHomeDir(), "/profile");
        // `HOMEDRIVE` and `HOMEPATH` are joined as they stand, "/d" + "/p" = "/d/p", and win over
        // `USERPROFILE`, which is still "/profile" here and itself won over `HOME` above.
        ScopedEnv d("HOMEDRIVE", "/d");
        ScopedEnv hp("HOMEPATH", "/p");
        EXPECT_EQ(UserHomeDir(), "/d/p");
    }
    // `VELMORA_HOME` names the parent folder: ".velmora" is still appended, so "/v" gives
    // "/v/.velmora/config.json".
    ScopedEnv set("VELMORA_HOME", "/v");
    EXPECT_EQ(ConfigFilePath(), "/v/.velmora/config.json");
    EXPECT_EQ(CFConfigFilePath(), "/v/.velmora/.cf/config.json");
    EXPECT_EQ(PluginDir("container-registry"), "/v/.velmora/plugins/container-registry");
    EXPECT_EQ(TempDir(), "/v/.velmora/tmp");
}

TEST(CompareVersion, PartByPart) {
    struct Case {
        const char* left;
        const char* right;
        int expected;
    };
    // Parts compare as numbers, so "0.10" is above "0.9". A part that is missing or not a number
    // counts as 0, which makes "0.1" equal "0.1.0", "1.x.3" equal "1.0.3" and the empty version
    // equal "0".
    const Case cases[] = {
        {"0.1", "0.1.0", 0}, {"", "0", 0},         {"0.1.1", "0.1.1", 0}, {"0.2", "0.1.1", 1},
        {"0.1.0", "0.1.1", -1}, {"1.x.3", "1.0.3", 0}, {"0.10", "0.9", 1}, {"", "0.1.1", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersion(c.left, c.right), c.expected) << c.left << " vs " << c.right;
    }
}

TEST_F(ContextFixture, MissingFilesAreCreatedWithDefaults) {
    // This one getter touches both files: the new host file has an empty `SDKVersion`, for which
    // the endpoint is taken from the CF file, so that file is created as well.
    EXPECT_EQ(context->APIEndpoint(), "");
    EXPECT_FALSE(context->IsLoggedIn());
    EXPECT_TRUE(errors.empty());
    auto host = home.ReadFile(home.HostConfigPath());
    ASSERT_TRUE(host);
    // The whole text is compared because a newly created file lists its keys in the order of the
    // typed view, unlike later saves, which sort them by name. It also fixes the two-space indent,
    // the missing final newline and `PluginRepos` as null rather than an empty list.
    EXPECT_EQ(*host,
              "{\n"
              "  \"APIEndpoint\": \"\",\n"
              "  \"ConsoleEndpoint\": \"\",\n"
              "  \"Region\": \"\",\n"
              "  \"RegionID\": \"\",\n"
              "  \"RegionType\": \"\",\n"
              "  \"IAMEndpoint\": \"\",\n"
              "  \"IAMToken\": \"\",\n"
              "  \"IAMRefreshToken\": \"\",\n"
              "  \"Account\": {\n"
              "    \"GUID\": \"\",\n"
              "    \"Name\": \"\",\n"
              "    \"Owner\": \"\"\n"
              "  },\n"
              "  \"ResourceGroup\": {\n"
              "    \"GUID\": \"\",\n"
              "    \"Name\": \"\",\n"
              "    \"State\": \"\",\n"
              "    \"Default\": false,\n"
              "    \"QuotaID\": \"\"\n"
              "  },\n"
              "  \"PluginRepos\": null,\n"
              "  \"SSLDisabled\": false,\n"
              "  \"Locale\": \"\",\n"
              "  \"Trace\": \"\",\n"
              "  \"ColorEnabled\": \"\",\n"
              "  \"HTTPTimeout\": 0,\n"
              "  \"CLIInfoEndpoint\": \"\",\n"
              "  \"CheckCLIVersionDisabled\": false,\n"
              "  \"UsageStatsDisabled\": false,\n"
              "  \"SDKVersion\": \"\"\n"
              "}");
    EXPECT_EQ(FileMode(home.HostConfigPath()), 0600u);
    auto cf = home.ReadFile(home.CFConfigPath());
    ASSERT_TRUE(cf);
    // `rfind` with position 0 can match only at the start, so this is a prefix check:
    // `ConfigVersion` has to come first, followed by `Target`.
    EXPECT_EQ(cf->rfind("{\n  \"ConfigVersion\": 3,\n  \"Target\": \"\",", 0), 0u) << *cf;
    EXPECT_NE(cf->find("\"UAAOAuthClient\": \"vx\""), std::string::npos);
    EXPECT_NE(cf->find("\"PluginRepos\": [\n    {\n      \"Name\": \"CF-Community\",\n      \"URL\": "
                       "\"https://plugins.cloudfoundry.org\"\n    }\n  ],"),
              std::string::npos)
        << *cf;
    // The quota's "guid" key is left out while it is empty, so "name" directly follows the opening
    // brace.
    EXPECT_NE(cf->find("\"QuotaDefinition\": {\n      \"name\": \"\","), std::string::npos) << *cf;
}

TEST_F(ContextFixture, ReadsKeysWithoutRegardToCase) {
    // Several keys are deliberately spelled in another case than the typed view uses, and
    // "Unknown" has no field at all; it must be passed over without an error.
    home.WriteHostConfig(R"({"apiendpoint":"https://api.example","SDKVersion":"0.2","iamtoken":"Bearer t",
        "Account":{"guid":"acc","Name":"Me"},"RegionID":"r1","Region":"us-south","regiontype":"public",
        "Locale":"fr_FR","Trace":"true","Unknown":{"x":1}})");
    EXPECT_EQ(context->APIEndpoint(), "https://api.example");
    EXPECT_TRUE(context->IsLoggedIn());
    EXPECT_EQ(context->IAMToken(), "Bearer t");
    EXPECT_TRUE(context->HasTargetedAccount());
    EXPECT_EQ(context->CurrentAccount().Name, "Me");
    auto region = context->CurrentRegion();
    EXPECT_EQ(region.ID, "r1");
    EXPECT_EQ(region.Name, "us-south");
    EXPECT_EQ(region.Type, "public");
    EXPECT_EQ(context->Locale(), "fr_FR");
    {
        // The variable is removed first, so the value from the file is seen even if the
        // surrounding shell sets it. Once set, the variable wins over the file.
        ScopedEnv trace("VELMORA_TRACE", nullptr);
        EXPECT_EQ(context->Trace(), "true");
        ScopedEnv set("VELMORA_TRACE", "/tmp/trace.log");
        EXPECT_EQ(context->Trace(), "/tmp/trace.log");
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(ContextFixture, ApiEndpointFollowsSdkVersion) {
    // The switch lies at version 0.1.1: from there on the host file's `APIEndpoint` is used, below
    // it the CF file's `Target`. An empty version compares as 0 and so falls on the CF side.
    const std::pair<const char*, const char*> cases[] = {
        {"0.1.1", "host"}, {"0.2", "host"}, {"0.1.0", "cf"}, {"", "cf"}};
    for (const auto& [version, expected] : cases) {
        // Each case needs its own home and context, because a context keeps the view it loaded
        // first.
        TempHome h;
        h.WriteHostConfig(std::string(R"({"APIEndpoint":"host","SDKVersion":")") + version + "\"}");
        h.WriteFile(h.CFConfigPath(), R"({"ConfigVersion":3,"Target":"cf"})");
        PluginContext c(h.ConfigDir(), "p", nullptr);
        EXPECT_EQ(c.APIEndpoint(), expected) << version;
    }
}

TEST_F(ContextFixture, CfFileOfAnotherVersionReadsAsEmpty) {
    // The file is valid JSON but carries version 2 where the code expects 3. Its content is
    // dropped from both the typed view and the raw map, and this is not reported as an error. The
    // second half shows that the same kind of content is read once the version is 3.
    home.WriteFile(home.CFConfigPath(),
                   R"({"ConfigVersion":2,"Target":"old","AccessToken":"a","OrganizationFields":{"GUID":"o"}})");
    EXPECT_EQ(context->CF().Target(), "");
    EXPECT_EQ(context->CF().UAAToken(), "");
    EXPECT_TRUE(context->CF().Raw().empty());
    EXPECT_TRUE(errors.empty());

    TempHome current;
    current.WriteFile(current.CFConfigPath(),
                      R"({"ConfigVersion":3,"AccessToken":"bearer u","OrganizationFields":{"GUID":"o","Name":"org"}})");
    PluginContext c(current.ConfigDir(), "p", nullptr);
    EXPECT_EQ(c.CF().UAAToken(), "bearer u");
    EXPECT_EQ(c.CF().CurrentOrganization().Name, "org");
}

TEST_F(ContextFixture, TokenSaveKeepsUnknownKeysInNameOrder) {
    home.WriteHostConfig(R"({"Zeta":[1,2],"IAMToken":"old","APIEndpoint":"e","alpha":{"b":1,"a":"<&>"}})");
    EXPECT_EQ(context->IAMToken(), "old");
    context->SetIAMToken("Bearer new");
    context->SetIAMRefreshToken("r");
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(*home.ReadFile(home.HostConfigPath()),
              "{\n"
              "  \"APIEndpoint\": \"e\",\n"
              "  \"IAMRefreshToken\": \"r\",\n"
              "  \"IAMToken\": \"Bearer new\",\n"
              "  \"Zeta\": [\n    1,\n    2\n  ],\n"
              "  \"alpha\": {\n    \"a\": \"\\u003c\\u0026\\u003e\",\n    \"b\": 1\n  }\n"
              "}");
    EXPECT_EQ(FileMode(home.HostConfigPath()), 0600u);
    EXPECT_EQ(context->IAMToken(), "Bearer new");
}

TEST_F(ContextFixture, SaveAfterCreationKeepsEveryDefaultKey) {
    // The setter is the first call here, so it creates the file with all defaults and then changes
    // one key in what it reads back. Starting the save from an empty map would lose the other
    // keys.
    context->SetIAMToken("t");
    auto text = *home.ReadFile(home.HostConfigPath());
    EXPECT_NE(text.find("\"SDKVersion\": \"\""), std::string::npos);
    EXPECT_NE(text.find("\"IAMToken\": \"t\""), std::string::npos);
}

TEST_F(ContextFixture, UndecodableFileIsReportedAndNeverOverwritten) {
    const std::string broken = R"({"IAMToken": "x", )";
    home.WriteHostConfig(broken);
    EXPECT_EQ(context->IAMToken(), "");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("config.json"), std::string::npos) << errors[0];
    context->SetIAMToken("new");
    // The failed load reported once and the save reports again, since it reads the file afresh and
    // finds it still broken. Stopping there is what keeps the user's text byte for byte.
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_EQ(*home.ReadFile(home.HostConfigPath()), broken);

    TempHome wrong_type;
    // This file parses as JSON, but a string stands where a number is expected. The error has to
    // name the key so that the user can find it.
    wrong_type.WriteHostConfig(R"({"HTTPTimeout":"soon"})");
    std::vector<std::string> type_errors;
    PluginContext c(wrong_type.ConfigDir(), "p", [&](const std::string& e) { type_errors.push_back(e); });
    c.Locale();
    ASSERT_EQ(type_errors.size(), 1u);
    EXPECT_NE(type_errors[0].find("HTTPTimeout"), std::string::npos) << type_errors[0];
}

// Nesting this deep would exhaust the stack when the value is copied or saved.
TEST_F(ContextFixture, DeeplyNestedFileIsReportedAndKept) {
    const std::string deep = "{\"Locale\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    home.WriteHostConfig(deep);
    // The setter comes first, so loading and saving both run into the file. Only the first error
    // text is fixed; how many follow is left open.
    context->SetIAMToken("new");
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("exceeded max depth"), std::string::npos) << errors[0];
    EXPECT_EQ(*home.ReadFile(home.HostConfigPath()), deep);
}

// Past the size limit a file is refused before it is parsed and never replaced.
TEST_F(ContextFixture, OversizedFileIsReportedAndKept) {
    // The text around the value adds 13 bytes to a value that is already as long as the limit, so
    // the file is just over it.
    const std::string big = R"({"Locale":")" + std::string(k_max_config_file_bytes, 'x') + "\"}";
    home.WriteHostConfig(big);
    context->SetIAMToken("new");
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("config.json: file larger than 16 MiB"), std::string::npos) << errors[0];
    // Comparing sizes instead of contents keeps a failure from printing megabytes of text.
    EXPECT_EQ(home.ReadFile(home.HostConfigPath())->size(), big.size());
}

// The host file, the CF file and the plug-in settings replaced by a FIFO, a link
// to an endless device or a folder: each is refused by name and left as it is.
// Each case runs in a child under an alarm, so that a read that blocks on the
// FIFO or never ends fails the test instead of holding the suite.
TEST(SpecialFiles, AreRefusedByNameWithoutBlocking) {
    namespace fs = std::filesystem;
    enum class Kind { Fifo, DeviceLink, Folder };
    const struct {
        Kind kind;
        std::string error;
    } kinds[] = {
        {Kind::Fifo, "not a regular file"},
        {Kind::DeviceLink, "not a regular file"},
        {Kind::Folder, "is a directory"},
    };
    using Read = void (*)(const TempHome&, std::vector<std::string>&);
    // Each entry pairs a file with the shortest call that makes the code read it. A null `path`
    // marks the plug-in settings, whose location the loop takes from `PluginConfigPath()` instead.
    const struct {
        const char* name;
        std::string (TempHome::*path)() const;
        Read read;
    } files[] = {
        {"host", &TempHome::HostConfigPath,
         [](const TempHome& h, std::vector<std::string>& errors) {
             PluginContext c(h.ConfigDir(), "container-registry", [&](const std::string& e) { errors.push_back(e); });
             c.Locale();
         }},
        {"cf", &TempHome::CFConfigPath,
         [](const TempHome& h, std::vector<std::string>& errors) {
             PluginContext c(h.ConfigDir(), "container-registry", [&](const std::string& e) { errors.push_back(e); });
             c.CF().Target();
         }},
        {"plug-in", nullptr,
         [](const TempHome& h, std::vector<std::string>& errors) {
             // There is no error handler here, so the text comes from the result of `Load` and is
             // added to the same list the other two readers fill.
             if (auto loaded = PluginConfig(h.PluginConfigPath()).Load(); !loaded) {
                 errors.push_back(loaded.error().message());
             }
         }},
    };
    for (const auto& file : files) {
        for (const auto& kind : kinds) {
            TempHome home;
            const std::string path = file.path != nullptr ? (home.*file.path)() : home.PluginConfigPath();
            // Neither `mkfifo` nor the link and folder calls create missing parents, so the parent
            // folder has to exist first.
            fs::create_directories(fs::path(path).parent_path());
            switch (kind.kind) {
                case Kind::Fifo:
                    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                    break;
                case Kind::DeviceLink:
                    fs::create_symlink("/dev/zero", path);
                    break;
                case Kind::Folder:
                    fs::create_directory(path);
                    break;
            }
            // `symlink_status` does not follow links, so the device case is recorded as a link.
            // The check after the read would therefore notice if the link had been replaced by a
            // regular file.
            const auto before = fs::symlink_status(path).type();
            // The statement runs in a child process and reports only through its exit code,
            // because changes to the child's memory never reach the parent. If the read hangs, the
            // alarm ends the child by a signal, which is not an exit with code 0 and so fails the
            // test. The empty pattern accepts any output; the error is printed just to help with a
            // failure.
            EXPECT_EXIT(
                {
                    alarm(20);
                    std::vector<std::string> errors;
                    file.read(home, errors);
                    const bool ok = !errors.empty() && errors[0].find(path + ": " + kind.error) != std::string::npos;
                    std::fprintf(stderr, "%s\n", errors.empty() ? "no error" : errors[0].c_str());
                    std::exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "")
                << file.name << " file, " << kind.error;
            EXPECT_EQ(fs::symlink_status(path).type(), before) << file.name;
        }
    }
}

TEST_F(ContextFixture, FileThatCannotBeReadIsReported) {
    // A folder at the file's path makes reading fail for root too, so this case needs no skip. The
    // getter and the setter each report one error, which gives the two expected below.
    std::filesystem::create_directories(home.HostConfigPath());
    EXPECT_EQ(context->IAMToken(), "");
    context->SetIAMToken("t");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("is a directory"), std::string::npos) << errors[0];
    EXPECT_TRUE(std::filesystem::is_directory(home.HostConfigPath()));
}

TEST_F(ContextFixture, UnreadableFileIsReportedNotRepaired) {
    if (RunningAsRoot()) {
        GTEST_SKIP() << "permissions do not apply to root";
    }
    home.WriteHostConfig(R"({"IAMToken":"x"})");
    // Mode 0200 allows writing but not reading, so a load that answered the failure by writing
    // defaults would succeed and destroy the token.
    chmod(home.HostConfigPath().c_str(), 0200);
    EXPECT_EQ(context->IAMToken(), "");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("permission denied"), std::string::npos) << errors[0];
    // Read permission is given back so that the test itself can look at the content.
    chmod(home.HostConfigPath().c_str(), 0600);
    EXPECT_EQ(*home.ReadFile(home.HostConfigPath()), R"({"IAMToken":"x"})");
}

TEST_F(ContextFixture, FailedSaveLeavesOldFileWhole) {
    const std::string original = R"({"IAMToken":"old"})";
    home.WriteHostConfig(original);
    // Reading first gets the load done before the limit applies, so the single error counted below
    // can come only from the save.
    EXPECT_EQ(context->IAMToken(), "old");
    {
        ScopedFileSizeLimit limit(8);
        context->SetIAMToken("a token far longer than the limit");
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("config.json"), std::string::npos) << errors[0];
    EXPECT_EQ(*home.ReadFile(home.HostConfigPath()), original);
    // The lock file is expected to stay after a save.
    EXPECT_EQ(Entries(home.ConfigDir()), (std::vector<std::string>{".config.json.lock", "config.json"}))
        << "no temporary file left behind";
}

TEST_F(ContextFixture, UnwritableFolderIsReported) {
    if (RunningAsRoot()) {
        GTEST_SKIP() << "permissions do not apply to root";
    }
    const std::string original = R"({"IAMToken":"old"})";
    home.WriteHostConfig(original);
    EXPECT_EQ(context->IAMToken(), "old");
    // Mode 0500 still allows listing and reading, but no new file can be created in the folder, so
    // the save cannot put its new content beside the old file.
    chmod(home.ConfigDir().c_str(), 0500);
    context->SetIAMToken("new");
    // Write permission returns before the first assertion, because a failing ASSERT leaves the
    // test at once and would leave the folder locked.
    chmod(home.ConfigDir().c_str(), 0700);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("permission denied"), std::string::npos) << errors[0];
    EXPECT_EQ(*home.ReadFile(home.HostConfigPath()), original);
}

// A refresh stores its two tokens over the file as it is now: what the host
// changed meanwhile (region, a key of its own) stays.
TEST_F(ContextFixture, RefreshedTokensGoOverTheFileAsItIsNow) {
    home.WriteHostConfig(R"({"IAMToken":"Bearer old","IAMRefreshToken":"R0","Region":"us-south",)"
                         R"("Account":{"GUID":"acc-a"}})");
    EXPECT_EQ(context->IAMRefreshToken(), "R0");
    // Plays the host writing while this run is active: the refresh token is still R0, but the
    // region changed, a key was added and the access token is now spelled "iamtoken". The save
    // keeps that spelling instead of adding a second key, and as lower case it sorts last.
    home.WriteHostConfig(R"({"iamtoken":"Bearer old","IAMRefreshToken":"R0","Region":"eu-de",)"
                         R"("Account":{"GUID":"acc-a"},"HostOnly":true})");
    EXPECT_EQ(context->Host().StoreRefreshedTokens("Bearer new", "R1"), StoredSession::Current);
    EXPECT_EQ(*home.ReadFile(home.HostConfigPath()),
              "{\n  \"Account\": {\n    \"GUID\": \"acc-a\"\n  },\n  \"HostOnly\": true,\n"
              "  \"IAMRefreshToken\": \"R1\",\n  \"Region\": \"eu-de\",\n  \"iamtoken\": \"Bearer new\"\n}");
    EXPECT_EQ(context->IAMToken(), "Bearer new");
    EXPECT_EQ(context->IAMRefreshToken(), "R1");
    EXPECT_EQ(context->CurrentRegion().Name, "us-south");  // this run keeps the view it started with
    EXPECT_TRUE(errors.empty());
}

// When the file no longer holds the refresh token this run holds, nothing is
// written: a newer session of the same account is taken over, any other
// state (logged out, another account) ends the session.
TEST_F(ContextFixture, ChangedSessionIsNeverOverwritten) {
    const std::string start = R"({"IAMToken":"Bearer old","IAMRefreshToken":"R0","Account":{"GUID":"acc-a"}})";
    // None of the cases still holds R0, so none may answer `Current`. An empty refresh token ends
    // the session even when the account is unchanged, and after `Ended` this run goes on using the
    // token it already had.
    const struct {
        const char* name;
        std::string now;  // the file when the refresh comes to store its tokens
        StoredSession state;
        std::string token;  // the token this run uses afterwards
    } cases[] = {
        {"another run refreshed", R"({"IAMToken":"Bearer other","IAMRefreshToken":"R9","Account":{"GUID":"acc-a"}})",
         StoredSession::Newer, "Bearer other"},
        {"logged out", R"({"IAMToken":"","IAMRefreshToken":"","Account":{"GUID":""}})", StoredSession::Ended,
         "Bearer old"},
        {"logged out, account kept", R"({"IAMToken":"","IAMRefreshToken":"","Account":{"GUID":"acc-a"}})",
         StoredSession::Ended, "Bearer old"},
        {"switched account", R"({"IAMToken":"Bearer b","IAMRefreshToken":"RB","Account":{"GUID":"acc-b"}})",
         StoredSession::Ended, "Bearer old"},
        {"file removed", "", StoredSession::Ended, "Bearer old"},
    };
    // Checking and storing have to agree on every case; storing differs only when the file still
    // holds this run's refresh token.
    for (bool store : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (store ? ", storing" : ", checking"));
            TempHome h;
            h.WriteHostConfig(start);
            // Any reported error fails the test, since all of these states, a removed file
            // included, are normal answers and not load failures.
            PluginContext ctx(h.ConfigDir(), "container-registry", [](const std::string& e) { ADD_FAILURE() << e; });
            // This read loads the starting session. Without it the context would first see the
            // changed file and have no older session to compare with.
            EXPECT_EQ(ctx.IAMToken(), "Bearer old");
            if (c.now.empty()) {
                std::filesystem::remove(h.HostConfigPath());
            } else {
                h.WriteHostConfig(c.now);
            }
            const StoredSession state =
                store ? ctx.Host().StoreRefreshedTokens("Bearer mine", "R1") : ctx.Host().CheckSession();
            EXPECT_EQ(state, c.state);
            EXPECT_EQ(ctx.IAMToken(), c.token);
            // For the removed file both sides are empty strings, which also shows that the check
            // did not create the file again.
            EXPECT_EQ(h.ReadFile(h.HostConfigPath()).value_or(""), c.now);
        }
    }
}

// A process killed while saving leaves a named temporary file at most; the
// next run removes those of both files at start-up, and a save never leaves one.
TEST_F(ContextFixture, TemporaryFilesOfKilledSavesAreRemoved) {
    home.WriteHostConfig(R"({"IAMToken":"Bearer t","IAMRefreshToken":"R0"})");
    home.WritePluginConfig(R"({"a":1})");
    const std::string plugin_dir = home.ConfigDir() + "/plugins/container-registry";
    home.WriteFile(home.ConfigDir() + "/.config.json.tmp-Ab12Cd", R"({"IAMRefreshToken":"R0"})");
    home.WriteFile(plugin_dir + "/.config.json.tmp-XyZ789", "{}");
    // Has ".tmp-" in its name but does not begin with ".config.json", so the clean-up must leave
    // it alone.
    home.WriteFile(home.ConfigDir() + "/other.tmp-keep", "not ours");
    // The fixture built the context before these files were written, so their removal happens on
    // first use. Each file's first use clears its own folder: this getter the host folder, the
    // next line the plug-in folder.
    EXPECT_EQ(context->IAMToken(), "Bearer t");
    EXPECT_EQ(context->PluginConfig().Get("a"), 1);
    EXPECT_EQ(Entries(home.ConfigDir()),
              (std::vector<std::string>{".config.json.lock", "config.json", "other.tmp-keep", "plugins"}));
    EXPECT_EQ(Entries(plugin_dir), (std::vector<std::string>{".config.json.lock", "config.json"}));
    context->SetIAMToken("Bearer u");
    EXPECT_TRUE(context->PluginConfig().Set("b", 2));
    EXPECT_EQ(Entries(plugin_dir), (std::vector<std::string>{".config.json.lock", "config.json"}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ContextFixture, EnvironmentBackedValuesAndRefreshSeam) {
    ScopedEnv cli("VELMORA_CLI", nullptr);
    EXPECT_EQ(context->CLIName(), "vx");
    ScopedEnv set("VELMORA_CLI", "mycli");
    EXPECT_EQ(context->CLIName(), "mycli");

    // Without a refresher installed the call returns an error instead of an empty token.
    auto missing = context->RefreshIAMToken();
    EXPECT_FALSE(missing.has_value());

    // This refresher both stores the token in the context and returns it, so the checks below
    // cover the result as well as what later callers will read.
    context->SetIAMTokenRefresher([](PluginContext& c) {
        c.SetIAMToken("Bearer fresh");
        return TokenRefreshResult("Bearer fresh");
    });
    auto refreshed = context->RefreshIAMToken();
    EXPECT_TRUE(refreshed.has_value());
    EXPECT_EQ(*refreshed, "Bearer fresh");
    EXPECT_EQ(context->IAMToken(), "Bearer fresh");
    EXPECT_EQ(context->PluginDirectory(), home.ConfigDir() + "/plugins/container-registry");
}

// ---------------------------------------------------------------------------

struct PluginConfigFixture : ::testing::Test {
    // `home` comes first because the initializer of `config` asks it for the path. No error
    // handler is passed, so these tests judge by return values.
    TempHome home;
    PluginConfig config{home.PluginConfigPath()};
};

TEST_F(PluginConfigFixture, FirstGetCreatesEmptyStore) {
    // Looking up a key in a store that does not exist is no error: it finds nothing, but creates
    // the folder and an empty object on the way.
    EXPECT_FALSE(config.Get("a"));
    EXPECT_EQ(*home.ReadFile(home.PluginConfigPath()), "{}");
    EXPECT_EQ(FileMode(home.PluginConfigPath()), 0600u);
    EXPECT_EQ(FileMode(home.ConfigDir() + "/plugins/container-registry"), 0700u);
}

TEST_F(PluginConfigFixture, SetWritesKeysInNameOrder) {
    EXPECT_TRUE(config.Set("b", 1));
    EXPECT_TRUE(config.Set("a", "x"));
    EXPECT_EQ(*home.ReadFile(home.PluginConfigPath()), "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
    // Erasing a key that is not there counts as success, so callers need not check for it first.
    EXPECT_TRUE(config.Erase("absent"));
    EXPECT_TRUE(config.Erase("a"));
    EXPECT_EQ(*home.ReadFile(home.PluginConfigPath()), "{\n  \"b\": 1\n}");
    EXPECT_TRUE(config.Exists("b"));
    EXPECT_FALSE(config.Exists("a"));
}

TEST_F(PluginConfigFixture, NullReadsAsAbsent) {
    // The key is present with the value null, yet `Get` finds nothing and `GetWithDefault` returns
    // the fallback.
    home.WritePluginConfig(R"({"nul":null})");
    EXPECT_FALSE(config.Get("nul"));
    EXPECT_EQ(config.GetWithDefault("nul", "d"), "d");
}

// A store that cannot be used is reported, refuses to save and is kept as it
// is: broken JSON, nesting deep enough to exhaust the stack, a size past the limit.
TEST(PluginConfig, UnusableStoreIsReportedAndKept) {
    const struct {
        std::string content;
        std::string error;
    } cases[] = {
        {"[1,2", "config.json"},
        {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "exceeded max depth"},
        {R"({"a":")" + std::string(k_max_config_file_bytes, 'x') + "\"}", "config.json: file larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        TempHome home;
        home.WritePluginConfig(c.content);
        std::vector<std::string> reported;
        PluginConfig config{home.PluginConfigPath(), [&](const std::string& e) { reported.push_back(e); }};
        // `Set` is the first call, so it has to load the store and meets the error there. The same
        // text must reach the caller and the handler, and the handler exactly once.
        const std::optional<std::string> error = ErrorText(config.Set("b", "1"));
        ASSERT_TRUE(error) << "expected an error for " << c.error;
        EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        EXPECT_EQ(reported, std::vector<std::string>{*error});
        // Compared inside EXPECT_TRUE so that a mismatch does not print the content, which exceeds
        // 16 MiB in the last case.
        EXPECT_TRUE(home.ReadFile(home.PluginConfigPath()) == c.content) << c.error;
    }
}

TEST_F(PluginConfigFixture, SaveFailureKeepsMemoryAndFile) {
    EXPECT_TRUE(config.Set("a", "1"));
    std::optional<std::string> error;
    {
        ScopedFileSizeLimit limit(8);
        error = ErrorText(config.Set("a", "a value longer than the limit"));
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("Unable to save plugin config: ", 0), 0u) << *error;
    // After a failed save memory and file differ: this object answers with the new value, while
    // the file still holds "1" in full.
    EXPECT_EQ(config.Get("a"), "a value longer than the limit");
    EXPECT_EQ(*home.ReadFile(home.PluginConfigPath()), "{\n  \"a\": \"1\"\n}");
}

// Settings are read again under the file's lock when one is stored: runs
// storing different settings at the same time lose none of them.
TEST(PluginConfig, ConcurrentRunsKeepEachOthersSettings) {
    TempHome home;
    // Takes its view while the store is empty and keeps it while the children write, which makes
    // it the stale writer used at the end.
    PluginConfig early{home.PluginConfigPath()};
    ASSERT_TRUE(early.Load());  // loaded before the others write
    constexpr int k_runs = 4;
    constexpr int k_keys = 25;
    std::vector<pid_t> children;
    for (int run = 0; run < k_runs; ++run) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child opens the store itself, as a separate run would, so the runs can meet
            // only through the file and its lock.
            PluginConfig config{home.PluginConfigPath()};
            bool ok = true;
            for (int key = 0; key < k_keys; ++key) {
                // `Set` stands left of `&&`, so every key is still stored after an earlier
                // failure.
                ok = config.Set("run" + std::to_string(run) + "-" + std::to_string(key), key).has_value() && ok;
            }
            // Leaves the child at once: going on would fork further children and run the parent's
            // checks, and a normal exit would run the exit handlers copied from the parent.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The key is absent, but the view behind this call dates from before the children ran. Had it
    // been written out as it was, their settings would be gone.
    ASSERT_TRUE(early.Erase("absent"));
    const auto stored = nlohmann::json::parse(*home.ReadFile(home.PluginConfigPath()));
    // The names run from "run0-0" to "run3-24" and never repeat, so 4 runs of 25 keys must leave
    // exactly 100 entries.
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(k_runs * k_keys));
}

TEST(AtomicFile, ReplacesWholeFileWithPrivateMode) {
    TempHome home;
    std::string path = home.Path() + "/f.json";
    // The old text is longer than the new one, so overwriting in place without cutting the file
    // would leave a visible tail. The mode is widened to 0644 to show that the result gets 0600
    // and does not inherit it.
    home.WriteFile(path, "old content that is longer");
    chmod(path.c_str(), 0644);
    EXPECT_TRUE(AtomicFile(path).Write("new"));
    EXPECT_EQ(*home.ReadFile(path), "new");
    EXPECT_EQ(FileMode(path), 0600u);
    // A missing parent folder is not created by the write but reported as an error.
    auto error = ErrorText(AtomicFile(home.Path() + "/missing/f.json").Write("x"));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("no such file or directory"), std::string::npos) << *error;
}

}  // namespace
}  // namespace cr::fw
