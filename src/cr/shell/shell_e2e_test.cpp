// The built executable, run the way the host runs it.
#include <support/run_exe.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cr::shell {
namespace {

using test::RunPlugin;
using test::RunResult;
using test::TempHome;

// Runs the executable once in the given home directory. An entry in `env` without a value is
// possible through the optional; the tests here pass plain values.
RunResult run(const TempHome& home, const std::vector<std::string>& args,
              std::map<std::string, std::optional<std::string>> env = {}) {
    test::RunOptions options;
    options.home = home.Path();
    options.env = std::move(env);
    return RunPlugin(args, options);
}

// Checks what the host reads from the process: the output has to be a single JSON document with
// nothing before or after it, since parse fails on extra text.
TEST(ShellEndToEndTest, SendMetadataPrintsOneJsonDocument) {
    TempHome home;
    const RunResult plain = run(home, {"SendMetadata"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    ASSERT_FALSE(plain.out.empty());
    // The document ends at its closing brace, without a line break.
    EXPECT_EQ(plain.out.back(), '}');
    const nlohmann::json metadata = nlohmann::json::parse(plain.out);
    EXPECT_EQ(metadata["Commands"].size(), 27u);
    // GetMetadata alone leaves this version at 0.0.0, so the process has to fill it in on the way
    // to the output.
    EXPECT_EQ(metadata["SDKVersion"], nlohmann::json::parse(R"({"Major":0,"Minor":1,"Build":1})"));

    const RunResult hidden = run(home, {"SendMetadata"}, {{"CR_HIDDEN", "true"}});
    EXPECT_EQ(hidden.status, 0);
    EXPECT_EQ(nlohmann::json::parse(hidden.out)["Commands"].size(), 28u);
}

// Pins the statuses a calling script sees, and which stream the text goes to. A wrong flag is
// answered on standard output with status 0, an unknown command on standard error with 3, and a
// failed command on standard output with 1.
TEST(ShellEndToEndTest, ExitStatusesOfTheProcess) {
    TempHome home;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_prefix;
        std::string err;
    };
    const Case cases[] = {
        {{}, 0, "NAME:\n   container-registry - A new cli application\n", ""},
        {{"help"}, 0, "NAME:\n   container-registry - A new cli application\n", ""},
        {{"--version"}, 0, "container-registry version 0.1.341\n", ""},
        {{"namespace-add", "--help"}, 0, "NAME:\nnamespace-add - ", ""},
        {{"namespace-add", "--bogus"}, 0, "Incorrect Usage: flag provided but not defined: -bogus\n\nNAME:\n", ""},
        {{"bogus"}, 3, "", "No help topic for 'bogus'\n"},
        {{"sendmetadata"}, 3, "", "No help topic for 'sendmetadata'\n"},
        {{"SendMetadata", "extra"}, 3, "", "No help topic for 'SendMetadata'\n"},
        {{"ht"}, 3, "", "No help topic for 'ht'\n"},
        // not logged in: a command failure
        {{"namespace-list"}, 1, "FAILED\n", ""},
    };
    // The cases share one home, so none may leave behind something a later one depends on. Output
    // is compared by prefix, standard error in full.
    for (const Case& c : cases) {
        const std::string label = c.args.empty() ? "(none)" : c.args.front();
        const RunResult result = run(home, c.args);
        EXPECT_EQ(result.status, c.status) << label;
        EXPECT_EQ(result.out.substr(0, c.out_prefix.size()), c.out_prefix) << label << "\n" << result.out;
        EXPECT_EQ(result.err, c.err) << label;
    }
    const RunResult hidden = run(home, {"ht"}, {{"CR_HIDDEN", "1"}});
    EXPECT_EQ(hidden.status, 0);
    // The prefix "NAME:\nhidden-test -" is 6 + 11 + 2 = 19 characters long.
    EXPECT_EQ(hidden.out.substr(0, 19), "NAME:\nhidden-test -");
}

// Both languages' catalogues take part in one message: the first line comes from the framework,
// the second from the plug-in. If the two chose their locale separately, a case such as "de-DE"
// under an English system could mix languages.
TEST(ShellEndToEndTest, FrameworkAndPluginTextsSpeakOneLanguage) {
    // Not logged in: the framework prints FAILED, the plug-in the reason.
    const std::string german = "FEHLGESCHLAGEN\nSie sind nicht bei Ostrel Cloud angemeldet.";
    // Two characters of three UTF-8 bytes each, then the start of the plug-in's sentence.
    const std::string japanese = "\xE5\xA4\xB1\xE6\x95\x97\nOstrel Cloud ";  // 失敗
    struct Case {
        std::string host_config;
        std::string lang;
        std::string out_prefix;
    };
    const Case cases[] = {
        {"{}", "de_DE.UTF-8", german},                      // no host setting: the system's locale
        {R"({"Locale": "de-DE"})", "en_US.UTF-8", german},  // the host's, spelled otherwise
        {R"({"Locale": "ja"})", "en_US.UTF-8", japanese},
        {R"({"Locale": "de_DE"})", "ja_JP.UTF-8", german},
        {"{}", "C", "FAILED\nYou are not logged in"},
    };
    // A new home for each case keeps one host configuration from reaching the next.
    for (const Case& c : cases) {
        TempHome home;
        home.WriteHostConfig(c.host_config);
        const RunResult result = run(home, {"namespace-list"}, {{"LANG", c.lang}});
        EXPECT_EQ(result.status, 1) << c.host_config << " " << c.lang;
        EXPECT_EQ(result.out.substr(0, c.out_prefix.size()), c.out_prefix) << c.host_config << " " << c.lang << "\n"
                                                                         << result.out;
    }
}

// A configuration that is not JSON stops the run before the command, which would have ended with 1
// for the missing login.
TEST(ShellEndToEndTest, UnreadableHostConfigurationEndsWithStatusTwo) {
    TempHome home;
    home.WriteHostConfig("{not json");
    const RunResult result = run(home, {"namespace-list"});
    EXPECT_EQ(result.status, 2);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(result.err.rfind("configuration error: ", 0), 0u) << result.err;
    // The broken file must keep its bytes, not be replaced by a default one.
    EXPECT_EQ(home.ReadFile(home.HostConfigPath()), "{not json");
}

}  // namespace
}  // namespace cr::shell
