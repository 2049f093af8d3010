/*
 * Checks the metadata JSON, the name helpers and the start-up paths of StartWithArgs against a
 * fake plug-in, and then the RunProgram helper on ordinary system programs. The start-up tests
 * point VELMORA_HOME at a temporary home, pass string streams in place of the process's own and
 * look at what FakePlugin recorded. Environment, installed locale switch and current locale are
 * shared by the whole process, so the tests that change them put them back or set a fixed value at
 * the end.
 */
#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/framework/plugin/plugin.hpp>

#include <support/run_exe.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace cr::fw {
namespace {

// Records what Run was given. Its status 5 differs from the 0 and 2 that StartWithArgs returns by
// itself, so a 5 proves that the value came through from Run.
class FakePlugin : public Plugin {
public:
    PluginMetadata metadata;
    int runs = 0;
    std::vector<std::string> last_args;
    std::string seen_locale;

    PluginMetadata GetMetadata() override { return metadata; }
    int Run(PluginContext& context, const std::vector<std::string>& args) override {
        ++runs;
        last_args = args;
        seen_locale = context.Locale();
        return 5;
    }
};

PluginMetadata SampleMetadata() {
    PluginMetadata m;
    m.Name = "container-registry";
    m.Version = {0, 1, 341};
    m.MinCliVersion = {0, 4, 2};
    m.Namespaces = {{"cr", "Commands for \"registry\" <x>."}};
    Command with_flags{"cr", "image-list", "images", "List images.", "vx cr image-list\nmore", {}, false};
    with_flags.Flags = {{"quiet, q", "Only IDs", false, false}, {"format", "Template", true, false}};
    m.Commands = {with_flags, {"cr", "info", "", "Info.", "vx cr info", {}, false}};
    m.SDKVersion = {9, 9, 9};
    return m;
}

// Sets VELMORA_HOME for the life of the object. `home` is built before the constructor body uses
// its path, and the destructor body restores the variable before `home` goes away.
class VelmoraHome {
public:
    VelmoraHome() {
        const char* old = std::getenv("VELMORA_HOME");
        if (old != nullptr) {
            // Copied at once, since setenv may invalidate the pointer from getenv; an empty
            // optional means the variable was unset, which differs from set but empty.
            m_old = old;
        }
        setenv("VELMORA_HOME", home.Path().c_str(), 1);
    }
    ~VelmoraHome() {
        if (m_old) {
            setenv("VELMORA_HOME", m_old->c_str(), 1);
        } else {
            unsetenv("VELMORA_HOME");
        }
    }
    cr::test::TempHome home;

private:
    std::optional<std::string> m_old;
};

TEST(Metadata, CompactJsonInFieldOrder) {
    auto m = SampleMetadata();
    m.SDKVersion = SdkVersion();
    EXPECT_EQ(MetadataJson(m),
              R"({"Name":"container-registry","Version":{"Major":0,"Minor":1,"Build":341},)"
              R"("MinCliVersion":{"Major":0,"Minor":4,"Build":2},)"
              R"("Namespaces":[{"Name":"cr","Description":"Commands for \"registry\" <x>."}],)"
              R"("Commands":[{"Namespace":"cr","Name":"image-list","Alias":"images","Description":"List images.",)"
              R"("Usage":"vx cr image-list\nmore","Flags":[{"Name":"quiet, q","Description":"Only IDs",)"
              R"("HasValue":false,"Hidden":false},{"Name":"format","Description":"Template","HasValue":true,)"
              R"("Hidden":false}],"Hidden":false},{"Namespace":"cr","Name":"info","Alias":"","Description":"Info.",)"
              R"("Usage":"vx cr info","Flags":[],"Hidden":false}],"SDKVersion":{"Major":0,"Minor":1,"Build":1}})");

    PluginMetadata empty;
    EXPECT_EQ(MetadataJson(empty),
              R"({"Name":"","Version":{"Major":0,"Minor":0,"Build":0},"MinCliVersion":{"Major":0,"Minor":0,)"
              R"("Build":0},"Namespaces":[],"Commands":[],"SDKVersion":{"Major":0,"Minor":0,"Build":0}})");
}

TEST(Metadata, TextsEscapedAsJson) {
    PluginMetadata m;
    m.Namespaces.push_back({"tab\there \x01 del\x7f", "\xe6\x97\xa5\xe6\x9c\xac bad \xff"});
    const std::string json = MetadataJson(m);
    EXPECT_NE(json.find(R"({"Name":"tab\there \u0001 del)" "\x7f" R"(","Description":")"
                        "\xe6\x97\xa5\xe6\x9c\xac bad \xef\xbf\xbd\"}"),
              std::string::npos)
        << json;
}

TEST(Metadata, NamesAndVersionText) {
    EXPECT_EQ((VersionType{0, 1, 341}).String(), "0.1.341");
    EXPECT_EQ((Namespace{"a b c", ""}).ParentName(), "a b");
    EXPECT_EQ((Namespace{"cr", ""}).ParentName(), "");
    Command c{"cr", "token-list", "tokens", "", "", {}, false};
    EXPECT_EQ(c.FullNames(), (std::vector<std::string>{"cr token-list", "cr tokens"}));
    Command bare{"", "x", "", "", "", {}, false};
    EXPECT_EQ(bare.FullName(), "x");
}

TEST(StartWithArgs, SendMetadataPrintsJsonOnly) {
    VelmoraHome env;
    FakePlugin plugin;
    plugin.metadata = SampleMetadata();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(StartWithArgs(plugin, {"SendMetadata"}, {&out, &err}), 0);
    EXPECT_EQ(plugin.runs, 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_NE(out.str().find(R"("SDKVersion":{"Major":0,"Minor":1,"Build":1}})"), std::string::npos);
    EXPECT_NE(out.str().back(), '\n');
    // No context was built: the host files do not exist, the temporary folder does.
    EXPECT_FALSE(std::filesystem::exists(env.home.HostConfigPath()));
    EXPECT_TRUE(std::filesystem::is_directory(env.home.ConfigDir() + "/tmp"));
}

TEST(StartWithArgs, EverythingElseRunsThePlugin) {
    VelmoraHome env;
    env.home.WriteHostConfig(R"({"Locale":"pt_BR"})");
    std::string switched;
    SetFrameworkLocaleSwitch([&](const std::string& locale) { switched = locale; });
    // The request must match exactly and stand alone: no arguments, another letter case or an
    // extra argument all reach Run.
    const std::vector<std::vector<std::string>> cases = {{}, {"sendmetadata"}, {"SendMetadata", "extra"}, {"ns", "-q"}};
    for (const auto& args : cases) {
        FakePlugin plugin;
        plugin.metadata = SampleMetadata();
        std::ostringstream out;
        EXPECT_EQ(StartWithArgs(plugin, args, {&out, &out}), 5);
        EXPECT_EQ(plugin.runs, 1);
        EXPECT_EQ(plugin.last_args, args);
        EXPECT_EQ(plugin.seen_locale, "pt_BR");
        EXPECT_EQ(out.str(), "");
    }
    // The lambda holds a reference to the local `switched`, so it must be removed before this test
    // returns.
    SetFrameworkLocaleSwitch(nullptr);
    EXPECT_EQ(switched, "pt_BR");
    EXPECT_EQ(fw::i18n::CurrentLocale(), "pt_BR");
    fw::i18n::SetLocale("en_US");
    EXPECT_TRUE(std::filesystem::exists(env.home.PluginConfigPath()) == false);
}

TEST(StartWithArgs, ConfigurationErrorBeforeRunIsStatusTwo) {
    VelmoraHome env;
    // The broken file is noticed during start-up, before Run; the last check shows that the file
    // is left untouched.
    env.home.WriteHostConfig("not json");
    FakePlugin plugin;
    plugin.metadata = SampleMetadata();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(StartWithArgs(plugin, {"namespace-list"}, {&out, &err}), 2);
    EXPECT_EQ(plugin.runs, 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str().rfind("configuration error: ", 0), 0u) << err.str();
    EXPECT_EQ(*env.home.ReadFile(env.home.HostConfigPath()), "not json");
}

}  // namespace
}  // namespace cr::fw

namespace cr::test {
namespace {

TEST(RunProgram, PassesArgsEnvAndStdinAndCapturesEverything) {
    TempHome home;
    RunOptions options;
    options.home = home.Path();
    options.stdin_text = "line one\nline two";
    auto cat = RunProgram("/bin/cat", {"-"}, options);
    EXPECT_EQ(cat.status, 0);
    EXPECT_EQ(cat.out, "line one\nline two");

    // Set in this process to show that RunProgram does not hand it down to the child.
    setenv("VELMORA_TRACE", "true", 1);
    // A value adds a variable, and std::nullopt takes one out.
    options.env = {{"EXTRA", "1"}, {"PATH", std::nullopt}};
    auto env = RunProgram("/usr/bin/env", {}, options);
    unsetenv("VELMORA_TRACE");
    EXPECT_NE(env.out.find("VELMORA_HOME=" + home.Path() + "\n"), std::string::npos) << env.out;
    EXPECT_NE(env.out.find("EXTRA=1\n"), std::string::npos);
    EXPECT_NE(env.out.find("LANG=en_US.UTF-8\n"), std::string::npos);
    EXPECT_EQ(env.out.find("VELMORA_TRACE"), std::string::npos);
    EXPECT_EQ(env.out.find("\nPATH="), std::string::npos);

    auto ls = RunProgram("/bin/ls", {"/definitely/missing"});
    // GNU ls exits with 2 when a path named on the command line cannot be accessed.
    EXPECT_EQ(ls.status, 2);
    EXPECT_FALSE(ls.err.empty());
}

}  // namespace
}  // namespace cr::test
