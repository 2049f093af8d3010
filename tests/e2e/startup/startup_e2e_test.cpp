#include <support/run_exe.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sys/stat.h>

namespace cr::test {
namespace {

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
    EXPECT_EQ(text->rfind("{\n  \"APIEndpoint\": \"\",", 0), 0u) << *text;
}

TEST(Startup, BrokenHostFileIsAConfigurationErrorWithStatusTwo) {
    TempHome home;
    const std::string broken = "{\"Locale\": ";
    home.WriteHostConfig(broken);
    auto result = RunPlugin(home, {"namespace-list"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("configuration error: ", 0), 0u) << result.err;
    EXPECT_EQ(*home.ReadFile(home.HostConfigPath()), broken);
}

}  // namespace
}  // namespace cr::test
