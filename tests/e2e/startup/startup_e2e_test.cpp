/*
 * Runs the plug-in in throw-away folders and checks what start-up leaves behind: the exit status,
 * both output streams, and the files on disk. Each test first puts its folder into the state under
 * test, then runs the plug-in, and only then inspects the file system. No folder is shared between
 * tests. Configuration that is broken, special or has no place must end in a non-zero status.
 */
#include <support/run_exe.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

namespace cr::test {
namespace {

// The mask drops the file type bits, so a regular file with mode 0600 gives 0600 and not 0100600.
// A path that stat cannot read gives 0, which makes a missing file fail the comparison too.
unsigned FileMode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Startup, SendMetadataPrintsOneJsonDocument) {
    TempHome home;
    auto result = RunPlugin(home, {"SendMetadata"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.front(), '{');
    EXPECT_EQ(result.out.back(), '}');  // no line break after the document
    // ordered_json keeps the keys as printed. Plain json would sort them, and neither the dump()
    // texts nor the key list below would then test the printed order.
    auto metadata = nlohmann::ordered_json::parse(result.out);
    EXPECT_EQ(metadata["Name"], "container-registry");
    EXPECT_EQ(metadata["Version"].dump(), R"({"Major":0,"Minor":1,"Build":341})");
    EXPECT_EQ(metadata["MinCliVersion"].dump(), R"({"Major":0,"Minor":4,"Build":2})");
    EXPECT_EQ(metadata["SDKVersion"].dump(), R"({"Major":0,"Minor":1,"Build":1})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : metadata.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Version", "MinCliVersion", "Namespaces", "Commands",
                                              "SDKVersion"}));
    for (const auto& command : metadata["Commands"]) {
        // is_array() is false for null, so a command without flags has to print an empty list.
        EXPECT_TRUE(command["Flags"].is_array()) << command.dump();
    }
    EXPECT_TRUE(std::filesystem::is_directory(home.ConfigDir() + "/tmp"));
}

TEST(Startup, CommandRunCreatesHostFilesPrivately) {
    TempHome home;
    auto result = RunPlugin(home, {"help"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(FileMode(home.HostConfigPath()), 0600u);
    auto text = home.ReadFile(home.HostConfigPath());
    ASSERT_TRUE(text);
    // rfind from position 0 can match only at the start, so this is a prefix test that also fixes
    // the two-space indent.
    EXPECT_EQ(text->rfind("{\n  \"APIEndpoint\": \"\",", 0), 0u) << *text;
}

TEST(Startup, BrokenHostFileIsAConfigurationErrorWithStatusTwo) {
    TempHome home;
    // The text stops before the value, so it cannot parse. Comparing the file with it after the
    // run shows that no defaults were written over the user's file.
    const std::string broken = "{\"Locale\": ";
    home.WriteHostConfig(broken);
    auto result = RunPlugin(home, {"namespace-list"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("configuration error: ", 0), 0u) << result.err;
    EXPECT_EQ(*home.ReadFile(home.HostConfigPath()), broken);
}

// A FIFO or a link to an endless device in place of the host file or the
// plug-in settings ends even `help` at once with the file's name; the file stays.
// The run's time limit makes a regression fail instead of hanging.
TEST(Startup, SpecialFileInPlaceOfAConfigurationFileIsNamed) {
    namespace fs = std::filesystem;
    // The rows pair both files with both kinds. Opening a FIFO for reading waits for a writer, and
    // /dev/zero has no end, so a plain read would hang on either.
    const struct {
        bool plugin_settings;
        bool fifo;
        std::vector<std::string> args;
    } cases[] = {
        {false, true, {"help"}},
        {false, false, {"namespace-list"}},
        {true, true, {"namespace-list"}},
        {true, false, {"region"}},
    };
    for (const auto& c : cases) {
        TempHome home;
        const std::string path = c.plugin_settings ? home.PluginConfigPath() : home.HostConfigPath();
        // Neither mkfifo nor create_symlink makes missing parent folders.
        fs::create_directories(fs::path(path).parent_path());
        if (c.fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            fs::create_symlink("/dev/zero", path);
        }
        RunOptions options;
        options.timeout = std::chrono::seconds(30);
        const auto result = RunPlugin(home, c.args, options);
        const std::string what = path + " (" + c.args[0] + ")";
        EXPECT_FALSE(result.timed_out) << what;
        EXPECT_NE(result.status, 0) << what;
        EXPECT_NE((result.out + result.err).find("read " + path + ": not a regular file"), std::string::npos)
            << what << "\n" << result.out << result.err;
        // symlink_status looks at the link itself; status would follow it and report the device.
        EXPECT_EQ(fs::symlink_status(path).type(), c.fifo ? fs::file_type::fifo : fs::file_type::symlink) << what;
    }
}

// Without HOME and VELMORA_HOME the host's files have no place: a configuration
// error that says so, and no .velmora folder in the current one.
TEST(Startup, NoHomeIsAConfigurationErrorThatCreatesNothing) {
    // This folder serves as the working directory, not as a home, and must still be empty after
    // both runs.
    TempHome cwd;
    RunOptions options;
    options.cwd = cwd.Path();
    options.env = {{"HOME", std::nullopt}, {"HOMEDRIVE", std::nullopt}, {"HOMEPATH", std::nullopt},
                   {"USERPROFILE", std::nullopt}};
    for (const auto& args : {std::vector<std::string>{"namespace-list"}, std::vector<std::string>{"help"}}) {
        const auto result = RunPlugin(args, options);
        EXPECT_EQ(result.status, 2) << args[0];
        EXPECT_EQ(result.out, "") << args[0];
        EXPECT_EQ(result.err, "configuration error: neither HOME nor VELMORA_HOME is set\n") << args[0];
    }
    EXPECT_TRUE(std::filesystem::is_empty(cwd.Path()));
}

}  // namespace
}  // namespace cr::test
