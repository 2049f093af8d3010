/*
 * Exercises the shell layer inside the test process, from metadata to exit status. Parsing tests
 * go through run_app, which builds the real application but swaps the handlers for a recorder, so
 * no command does its work; the tests of Run and CheckInitialized use the real code over temporary
 * homes. Two pieces of process-wide state shape the set-up: CR_HIDDEN, held by ScopedHidden, and
 * the locale, fixed by the ShellTest fixture. The broken-pipe test needs a forked child, because
 * the behaviour it checks ends the process.
 */
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/plugin/plugin.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/terminal/std_output.hpp>
#include <cr/framework/terminal/test_ui.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/shell/catalogue.hpp>
#include <cr/shell/exit_status.hpp>
#include <cr/shell/handlers.hpp>
#include <cr/service/testing/temp_context.hpp>
#include <cr/shell/plugin.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_exe.hpp"

namespace cr::shell {
namespace {

using nlohmann::json;

// Sets CR_HIDDEN for a scope.
class ScopedHidden {
public:
    // A null `value` removes the variable, while "" sets it to the empty string; the tests need
    // both, as they are different inputs to the hidden-command switch. The object must be created
    // before the metadata or the application is built, because the switch is read at that moment.
    explicit ScopedHidden(const char* value) {
        if (const char* old = std::getenv("CR_HIDDEN")) {
            // The text is copied, since the pointer from getenv may no longer be valid once setenv
            // or unsetenv has run.
            m_old = old;
        }
        if (value == nullptr) {
            unsetenv("CR_HIDDEN");
        } else {
            setenv("CR_HIDDEN", value, 1);
        }
    }
    // Puts back the earlier state, so that a test can't change the command count seen by the next
    // one. Nested scopes unwind correctly because destructors run in reverse order.
    ~ScopedHidden() {
        if (m_old) {
            setenv("CR_HIDDEN", m_old->c_str(), 1);
        } else {
            unsetenv("CR_HIDDEN");
        }
    }

private:
    // No value means the variable was unset before, which is not the same as having been set to an
    // empty string.
    std::optional<std::string> m_old;
};

// Googletest calls SetUpTestSuite once, before the first test of the suite. A test that compares
// names, help or metadata texts belongs to this fixture rather than to a plain TEST, because the
// expected texts are English.
class ShellTest : public ::testing::Test {
protected:
    // The catalogue is translated once per process: make it English before its first use.
    static void SetUpTestSuite() { i18n::Init("en_US"); }
};

// Serialises and parses again, so the tests compare the JSON form the framework produces rather
// than the C++ structure.
json metadata_json(RegPlugin& plugin) { return json::parse(fw::MetadataJson(plugin.GetMetadata())); }

// Searches by the main name; an alias finds nothing. The result points into `metadata`, which must
// therefore outlive it, and is null when no command matches, so callers that dereference it rely
// on the name being there.
const json* find_command(const json& metadata, std::string_view name) {
    for (const json& command : metadata["Commands"]) {
        if (command["Name"] == name) {
            return &command;
        }
    }
    return nullptr;
}

// Checks the metadata at three depths: the plug-in's own fields, rules that hold for the whole
// command list, and a few commands compared in full. CR_HIDDEN is removed first, as a value
// inherited from the environment would add a command.
TEST_F(ShellTest, MetadataDescribesThePluginAndEveryCommand) {
    ScopedHidden hidden(nullptr);
    RegPlugin plugin;
    const json metadata = metadata_json(plugin);
    EXPECT_EQ(metadata["Name"], "container-registry");
    EXPECT_EQ(metadata["Version"], json::parse(R"({"Major":0,"Minor":1,"Build":341})"));
    EXPECT_EQ(metadata["MinCliVersion"], json::parse(R"({"Major":0,"Minor":4,"Build":2})"));
    // The plug-in doesn't set this version itself, so it is still zero here; the built executable
    // prints another one.
    EXPECT_EQ(metadata["SDKVersion"], json::parse(R"({"Major":0,"Minor":0,"Build":0})"));
    EXPECT_EQ(metadata["Namespaces"], json::parse(R"([{"Name":"cr",
        "Description":"Commands for interacting with Ostrel Cloud Container Registry."}])"));
    // An assertion that stops the test, because the lines below index up to 26 and need the full
    // list.
    ASSERT_EQ(metadata["Commands"].size(), 27u);
    EXPECT_EQ(metadata["Commands"][0]["Name"], "info");
    // The first and last positions pin the catalogue's order, which differs from that of the
    // handler table: the table starts with namespace-add.
    EXPECT_EQ(metadata["Commands"][26]["Name"], "iam-policies-enable");
    EXPECT_EQ(find_command(metadata, "hidden-test"), nullptr);
    for (const json& command : metadata["Commands"]) {
        EXPECT_EQ(command["Namespace"], "cr");
        EXPECT_TRUE(command["Flags"].is_array()) << command["Name"];
        EXPECT_FALSE(command["Description"].get<std::string>().empty()) << command["Name"];
        // A result of 0 from rfind with position 0 means the usage starts with this text.
        EXPECT_EQ(command["Usage"].get<std::string>().rfind("ostrelcloud cr ", 0), 0u) << command["Name"];
    }

    // Comparing whole objects also catches a key that was added or dropped; the order of keys
    // inside an object doesn't matter, that of the flags in the array does.
    EXPECT_EQ(*find_command(metadata, "namespace-list"), json::parse(R"({"Namespace":"cr","Name":"namespace-list",
        "Alias":"namespaces","Description":"List namespaces for your account.",
        "Usage":"ostrelcloud cr namespace-list","Flags":[],"Hidden":false})"));
    // A command without an alias carries an empty string, not a missing key.
    EXPECT_EQ(*find_command(metadata, "info"), json::parse(R"({"Namespace":"cr","Name":"info","Alias":"",
        "Description":"Information about the current Ostrel Cloud Container Registry command session.",
        "Usage":"ostrelcloud cr info [--verbose]",
        "Flags":[{"Name":"verbose","Description":"Displays extra information.","HasValue":false,"Hidden":false}],
        "Hidden":false})"));
    // Flag names go out exactly as the catalogue spells them, long and short name in one string.
    // The spacing is part of the comparison: "output,o" has none after the comma, "extended, e"
    // has one.
    EXPECT_EQ(*find_command(metadata, "vulnerability-assessment"), json::parse(R"({"Namespace":"cr",
        "Name":"vulnerability-assessment","Alias":"va",
        "Description":"Display detailed vulnerability assessment reports for one or more images in Ostrel Cloud Container Registry.",
        "Usage":"ostrelcloud cr vulnerability-assessment IMAGE [IMAGE...] [--extended | -e] [--vulnerabilities | -v] [--configuration-issues | -c] [--output FORMAT | -o FORMAT]\nIMAGE is the name of an image in Ostrel Cloud Container Registry.\nTo find the names of your images, run 'ostrelcloud cr image-list' and combine the values of the REPOSITORY and TAG columns in the following format: <REPOSITORY>:<TAG> for example: registry.ostrelcloud.example/ostrel-node:latest",
        "Flags":[
          {"Name":"output,o","Description":"Optional: The command output is returned in the chosen format (supported formats: 'text', 'json').","HasValue":true,"Hidden":false},
          {"Name":"vulnerabilities, v","Description":"Optional: The command output is restricted to show vulnerabilities only.","HasValue":false,"Hidden":false},
          {"Name":"configuration-issues, c","Description":"Optional: The command output is restricted to show configuration issues only.","HasValue":false,"Hidden":false},
          {"Name":"extended, e","Description":"Optional: The command output shows additional fix information for vulnerable packages.","HasValue":false,"Hidden":false}],
        "Hidden":false})"));
    // The index makes the flag order of build part of the test: build-arg has to stay the fourth.
    // The reference is good for the rest of the test, as it points into `metadata`.
    const json& build_arg = (*find_command(metadata, "build"))["Flags"][3];
    EXPECT_EQ(build_arg["Name"], "build-arg");
    EXPECT_EQ(build_arg["HasValue"], true);
}

// The switch is tested from both sides, with the metadata built again after each change of the
// variable.
TEST_F(ShellTest, HiddenCommandIsAnnouncedOnlyWithCrHidden) {
    {
        // Set but empty counts as not enabled.
        ScopedHidden hidden("");
        RegPlugin plugin;
        EXPECT_EQ(metadata_json(plugin)["Commands"].size(), 27u);
    }
    ScopedHidden hidden("1");
    RegPlugin plugin;
    const json metadata = metadata_json(plugin);
    ASSERT_EQ(metadata["Commands"].size(), 28u);
    // The hidden command comes after the 27 visible ones. It is announced with "Hidden" false:
    // being left out of the list is what hides it, not this key.
    EXPECT_EQ(metadata["Commands"][27], json::parse(R"({"Namespace":"cr","Name":"hidden-test","Alias":"",
        "Description":"THIS COMMAND SHOULD ALWAYS BE HIDDEN BEHIND AN ENV VAR. DO NOT DELETE. DO NOT UNHIDE",
        "Usage":"ostrelcloud cr hidden-test [--format FORMAT]",
        "Flags":[{"Name":"format","Description":"Optional: Formats the command output by using the specified Go template.","HasValue":true,"Hidden":false}],
        "Hidden":false})"));
}

// The complete application help, compared character by character, so spaces at line ends and the
// final line break count. The padding is worked out per block of rows, and a usage text with its
// own line break ends a block. In the first block the longest name is namespace-add with 13
// characters, so the usage starts 15 characters after the name's first letter; namespace-rm stands
// alone with 12 and gets 14. Changing one name or usage can thus shift its neighbours.
const char* const k_app_help = R"HELP(NAME:
   container-registry - A new cli application

USAGE:
   container-registry [global options] command [command options] [arguments...]

VERSION:
   0.1.341

COMMANDS:
     info           ostrelcloud cr info [--verbose]
     namespace-add  ostrelcloud cr namespace-add NAMESPACE
NAMESPACE is the name of the namespace to add. Do not put personal information in your namespace name.
     namespace-rm  ostrelcloud cr namespace-rm NAMESPACE
NAMESPACE is the name of the namespace to delete.
     namespace-list, namespaces  ostrelcloud cr namespace-list
     api                         ostrelcloud cr api
     image-list, images          ostrelcloud cr image-list [--format FORMAT | --quiet | -q] [--restrict RESTRICTION] [--include-ostrel] [--no-trunc]
     image-rm                    ostrelcloud cr image-rm IMAGE [IMAGE...]
IMAGE is the name of an image to delete.
IMAGE must be in the format <REPOSITORY>:<TAG>, for example: registry.ostrelcloud.example/namespace/image:latest
     image-inspect  ostrelcloud cr image-inspect [--format FORMAT] IMAGE [IMAGE...]
IMAGE is the name of an image to inspect.
IMAGE must be in the format <REPOSITORY>:<TAG>, for example: registry.ostrelcloud.example/namespace/image:latest
     login               ostrelcloud cr login
     token-list, tokens  ostrelcloud cr token-list [--format FORMAT]
     token-rm            ostrelcloud cr token-rm TOKEN [TOKEN...]
TOKEN is the name of a token to delete.
     token-add  ostrelcloud cr token-add [--non-expiring] [--readwrite] [--description DESCRIPTION] [--quiet | -q]
     token-get  ostrelcloud cr token-get [--quiet | -q] TOKEN ID
TOKEN ID is the unique identifier of the token you are retrieving.
     vulnerability-assessment, va  ostrelcloud cr vulnerability-assessment IMAGE [IMAGE...] [--extended | -e] [--vulnerabilities | -v] [--configuration-issues | -c] [--output FORMAT | -o FORMAT]
IMAGE is the name of an image in Ostrel Cloud Container Registry.
To find the names of your images, run 'ostrelcloud cr image-list' and combine the values of the REPOSITORY and TAG columns in the following format: <REPOSITORY>:<TAG> for example: registry.ostrelcloud.example/ostrel-node:latest
     quota         ostrelcloud cr quota
     quota-set     ostrelcloud cr quota-set [--storage STORAGE] [--traffic TRAFFIC]
     plan          ostrelcloud cr plan
     plan-upgrade  ostrelcloud cr plan-upgrade [PLAN]
PLAN is the name of the pricing plan you want to upgrade to. If PLAN is not specified, the default is 'Standard'.
     build  ostrelcloud cr build [--no-cache] [--pull] [--quiet | -q] [--build-arg KEY=VALUE ...] [--file FILE | -f FILE] --tag TAG DIRECTORY
DIRECTORY is the location of your build context, which contains your Dockerfile and prerequisite files.
     region      ostrelcloud cr region
     region-set  ostrelcloud cr region-set [REGION]
REGION is the name of your target region.
     exemption-list, exemptions  ostrelcloud cr exemption-list [--scope SCOPE]
     exemption-add               ostrelcloud cr exemption-add --scope SCOPE --issue-type ISSUE_TYPE --issue-id ISSUE_ID
     exemption-rm                ostrelcloud cr exemption-rm --scope SCOPE --issue-type ISSUE_TYPE --issue-id ISSUE_ID
     exemption-types             ostrelcloud cr exemption-types
     kvx-archive-load            ostrelcloud cr kvx-archive-load --archive FILE --namespace NAMESPACE [--chartmuseum-uri URI [--chartmuseum-user USER [--chartmuseum-password PASSWORD]]]
     iam-policies-enable         ostrelcloud cr iam-policies-enable
     help, h                     Shows a list of commands or help for one command

GLOBAL OPTIONS:
   --help, -h     show help
   --version, -v  print the version
)HELP";

// Runs the plug-in's application over `words` (after "cr") with every action
// replaced by a recorder of the parsed command line.
struct AppRun {
    // Starts at 0 and is overwritten with the application's result; `seen` is what tells whether
    // an action ran.
    int status = 0;
    std::string out;
    std::string err;
    std::string seen;  // "<command> <flag>=<value> ... [args]"; empty when no action ran
};

// Writes the parsed line in a fixed form. Flags follow the order in which the command declares
// them, not the order typed: for `build . --tag ns/img -q` the result is "build quiet=true
// tag=ns/img [.]". The command name is the main one even when an alias was typed.
std::string record(const lib::cli::Command& command, const lib::cli::Context& line) {
    std::string seen = line.CommandName();
    for (const lib::cli::Flag& flag : command.flags) {
        // The parser is asked by the long name alone, so "output,o" is cut to "output". Without a
        // comma, find gives npos and substr keeps the whole name.
        const std::string name = flag.name.substr(0, flag.name.find(','));
        // Set means given on the command line, not true: `--include-ostrel=false` is recorded as
        // "include-ostrel=false", while a switch left out doesn't appear.
        if (!line.IsSet(name)) {
            continue;
        }
        seen += " " + name + "=";
        switch (flag.kind) {
            case lib::cli::FlagKind::Switch: seen += line.Bool(name) ? "true" : "false"; break;
            case lib::cli::FlagKind::Value: seen += line.String(name); break;
            case lib::cli::FlagKind::List:
                for (const std::string& value : line.StringSlice(name)) {
                    // The separator follows each value, the last one too, so A=1 and B=2 give
                    // "A=1;B=2;".
                    seen += value + ";";
                }
                break;
        }
    }
    seen += " [";
    for (std::size_t i = 0; i < line.NArg(); ++i) {
        // Arguments are joined by commas without quoting, which is enough as long as the cases use
        // no comma inside an argument.
        seen += (i > 0 ? "," : "") + line.Args()[i];
    }
    return seen + "]";
}

// Parses `words` with the real command definitions and returns what was printed and recorded. The
// hidden-command switch is read while the application is built here, so the caller has to set
// CR_HIDDEN beforehand. Home, context and plug-in are new for each call, which keeps the cases
// independent.
AppRun run_app(std::vector<std::string> words) {
    test::TempHome home("{}");
    fw::PluginContext context(home.ConfigDir(), k_plugin_name, [](const std::string&) {});
    fw::terminal::TestUI ui;
    RegPlugin plugin;
    lib::cli::App app = plugin.GetCliApp(context, ui);
    AppRun run;
    // The loop must go by reference: the recorder is stored in the application's own command and
    // keeps a reference to it. The command list may therefore not grow or move before Run has
    // finished.
    for (lib::cli::Command& command : app.commands) {
        // A command without an action is left as it is. Giving hidden-test a recorder would hide
        // the behaviour under test, which is that it prints its help.
        if (command.action) {
            command.action = [&run, &command](const lib::cli::Context& line) { run.seen = record(command, line); };
        }
    }
    // The application expects the program name as first word, as in RegPlugin::Run.
    words.insert(words.begin(), "cr");
    std::ostringstream out;
    std::ostringstream err;
    run.status = app.Run(words, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// Shows that aliases, short flags, both ways of giving a value and flags behind an argument end in
// the same parsed form. The real handlers are not called, so this covers the parsing and the
// command names, not the table's choice of function.
TEST_F(ShellTest, CommandWordsReachTheirHandlersWithFlagsAndArguments) {
    ScopedHidden hidden(nullptr);
    struct Case {
        std::vector<std::string> words;
        std::string seen;
    };
    // Flags are still read after the first positional word, but not after the second. In the
    // image-inspect case `a` is set aside and `--format x` is parsed; `b` then stops the parsing,
    // so the second `--format y` stays plain text and `a` is put behind the rest:
    // [b,--format,y,a]. With `--` in front, "-t1" is taken as a token name instead of a flag.
    const Case cases[] = {
        {{"namespace-add", "team"}, "namespace-add [team]"},
        {{"namespaces"}, "namespace-list []"},
        {{"images", "--restrict", "ns/repo", "-q", "--include-ostrel=false"},
         "image-list restrict=ns/repo quiet=true include-ostrel=false []"},
        {{"image-list", "--format={{.Repository}}", "--no-trunc"}, "image-list format={{.Repository}} no-trunc=true []"},
        {{"va", "ns/img:1", "-o", "json", "-e"}, "vulnerability-assessment output=json extended=true [ns/img:1]"},
        {{"vulnerability-assessment", "--output=text", "-v", "-c", "a", "b"},
         "vulnerability-assessment output=text vulnerabilities=true configuration-issues=true [a,b]"},
        {{"build", "--build-arg", "A=1", "--build-arg=B=2", "-t", "ns/img", "-f", "Dockerfile.x", "--no-cache",
          "--pull", "."},
         "build no-cache=true pull=true build-arg=A=1;B=2; file=Dockerfile.x tag=ns/img [.]"},
        {{"build", ".", "--tag", "ns/img", "-q"}, "build quiet=true tag=ns/img [.]"},
        {{"token-get", "abc", "-q"}, "token-get quiet=true [abc]"},
        {{"tokens", "--format", "{{.ID}}"}, "token-list format={{.ID}} []"},
        {{"token-add", "--description", "ci", "--readwrite", "--non-expiring"},
         "token-add non-expiring=true readwrite=true description=ci []"},
        {{"exemption-add", "--scope", "*", "--issue-type", "cve", "--issue-id", "CVE-2024-1"},
         "exemption-add scope=* issue-type=cve issue-id=CVE-2024-1 []"},
        {{"exemptions", "--scope", "ns"}, "exemption-list scope=ns []"},
        {{"quota-set", "--storage=500", "--traffic", "1000"}, "quota-set storage=500 traffic=1000 []"},
        {{"kvx-archive-load", "--archive", "a.tgz", "--namespace", "ns", "--chartmuseum-uri",
          "http://localhost:8080"},
         "kvx-archive-load archive=a.tgz namespace=ns chartmuseum-uri=http://localhost:8080 []"},
        {{"info", "--verbose"}, "info verbose=true []"},
        {{"region-set", "eu-central"}, "region-set [eu-central]"},
        // an option after the second positional word is positional
        {{"image-inspect", "a", "--format", "x", "b", "--format", "y"}, "image-inspect format=x [b,--format,y,a]"},
        {{"token-rm", "--", "-t1"}, "token-rm [-t1]"},
    };
    for (const Case& c : cases) {
        const AppRun run = run_app(c.words);
        EXPECT_EQ(run.seen, c.seen) << c.words.front();
        EXPECT_EQ(run.status, 0) << c.words.front();
        // Nothing may be printed here: a usage error would also end with status 0, so the status
        // alone doesn't prove that the line was accepted.
        EXPECT_EQ(run.out, "") << c.words.front();
    }
}

// Help for a command without flags: there is no OPTIONS section, and the text ends with an empty
// line. Unlike in the application help, the line below NAME is not indented.
const char* const k_namespace_rm_help =
    "NAME:\n"
    "namespace-rm - Delete a namespace from your account, and also deletes all images within that namespace.\n"
    "\n"
    "USAGE:\n"
    "   ostrelcloud cr namespace-rm NAMESPACE\n"
    "NAMESPACE is the name of the namespace to delete.\n"
    "\n";

// Help for a command with flags. A flag that takes a value shows "value" after both of its names.
// The descriptions line up behind the longest entry, "--configuration-issues, -c", which has 26
// characters and is followed by two spaces; the 24 of "--output value, -o value" get four.
const char* const k_va_help =
    "NAME:\n"
    "vulnerability-assessment - Display detailed vulnerability assessment reports for one or more images in "
    "Ostrel Cloud Container Registry.\n"
    "\n"
    "USAGE:\n"
    "   ostrelcloud cr vulnerability-assessment IMAGE [IMAGE...] [--extended | -e] [--vulnerabilities | -v] "
    "[--configuration-issues | -c] [--output FORMAT | -o FORMAT]\n"
    "IMAGE is the name of an image in Ostrel Cloud Container Registry.\n"
    "To find the names of your images, run 'ostrelcloud cr image-list' and combine the values of the REPOSITORY "
    "and TAG columns in the following format: <REPOSITORY>:<TAG> for example: "
    "registry.ostrelcloud.example/ostrel-node:latest\n"
    "\n"
    "OPTIONS:\n"
    "   --output value, -o value    Optional: The command output is returned in the chosen format (supported "
    "formats: 'text', 'json').\n"
    "   --vulnerabilities, -v       Optional: The command output is restricted to show vulnerabilities only.\n"
    "   --configuration-issues, -c  Optional: The command output is restricted to show configuration issues only.\n"
    "   --extended, -e              Optional: The command output shows additional fix information for vulnerable "
    "packages.\n"
    "\n";

// Covers the words the application answers itself, without reaching an action. Output and error
// text are compared in full, since both the wording and the stream are part of what the user sees.
TEST_F(ShellTest, HelpVersionAndUsageErrorsAreAnsweredByTheApplication) {
    ScopedHidden hidden(nullptr);
    const std::string info_help =
        "NAME:\ninfo - Information about the current Ostrel Cloud Container Registry command session.\n\n"
        "USAGE:\n   ostrelcloud cr info [--verbose]\n\nOPTIONS:\n   --verbose  Displays extra information.\n\n";
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;
        std::string err;
    };
    // Two usage errors look alike but differ: a wrong flag after a command gives "Incorrect
    // Usage:" and that command's help, one before it gives "Incorrect Usage." and the application
    // help. Both name the flag with one dash although two were typed, and both end with 0. "Info"
    // fails because command words are case-sensitive, and hidden-test is as unknown as a made-up
    // word while the switch is off.
    const Case cases[] = {
        {{}, 0, k_app_help, ""},
        {{"help"}, 0, k_app_help, ""},
        {{"h"}, 0, k_app_help, ""},
        {{"--help"}, 0, k_app_help, ""},
        {{"-h"}, 0, k_app_help, ""},
        {{"--version"}, 0, "container-registry version 0.1.341\n", ""},
        {{"-v"}, 0, "container-registry version 0.1.341\n", ""},
        {{"help", "namespace-rm"}, 0, k_namespace_rm_help, ""},
        {{"namespace-rm", "--help"}, 0, k_namespace_rm_help, ""},
        {{"va", "-h"}, 0, k_va_help, ""},
        {{"help", "va"}, 0, k_va_help, ""},
        {{"info", "--bogus"}, 0, "Incorrect Usage: flag provided but not defined: -bogus\n\n" + info_help, ""},
        {{"--bogus", "info"}, 0,
         std::string("Incorrect Usage. flag provided but not defined: -bogus\n\n") + k_app_help, ""},
        {{"nothing"}, 3, "", "No help topic for 'nothing'\n"},
        {{"Info"}, 3, "", "No help topic for 'Info'\n"},
        {{"help", "nothing"}, 3, "", "No help topic for 'nothing'\n"},
        {{"hidden-test"}, 3, "", "No help topic for 'hidden-test'\n"},
        {{"ht"}, 3, "", "No help topic for 'ht'\n"},
        {{"SendMetadata", "extra"}, 3, "", "No help topic for 'SendMetadata'\n"},
    };
    for (const Case& c : cases) {
        const AppRun run = run_app(c.words);
        const std::string label = c.words.empty() ? "(none)" : c.words.front();
        EXPECT_EQ(run.status, c.status) << label;
        EXPECT_EQ(run.out, c.out) << label;
        EXPECT_EQ(run.err, c.err) << label;
        // An empty record proves that no action ran, even where a valid command word was given.
        EXPECT_EQ(run.seen, "") << label;
    }
}

// The hidden command has no handler, so naming it prints its help and ends with 0. The main name
// and the alias have to give the same text, which shows the alias is registered along with the
// command.
TEST_F(ShellTest, HiddenCommandPrintsItsHelpWhenEnabled) {
    ScopedHidden hidden("yes");
    const std::string help =
        "NAME:\nhidden-test - THIS COMMAND SHOULD ALWAYS BE HIDDEN BEHIND AN ENV VAR. DO NOT DELETE. DO NOT UNHIDE\n\n"
        "USAGE:\n   ostrelcloud cr hidden-test [--format FORMAT]\n\nOPTIONS:\n"
        "   --format value  Optional: Formats the command output by using the specified Go template.\n\n";
    for (const char* word : {"hidden-test", "ht"}) {
        const AppRun run = run_app({word});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, help);
    }
}

// Walks through the ways a body can end: a returned status, an abort with a number, an abort with
// text and a C++ exception.
TEST_F(ShellTest, AbortHandlerDecidesTheExitStatus) {
    struct Case {
        std::function<int()> body;
        int status;
        std::string out;
    };
    // A text counts as a number only if it is one from end to end: "7" gives status 7 in silence,
    // while "7 " and "1.5" are printed and give 1. The long row of nines overflows long long and
    // is treated as text too. An empty abort text is no number either, so it prints a bare line
    // break and gives 1. "0" ends the run as a success without output.
    const Case cases[] = {
        {[] { return 0; }, 0, ""},
        {[] { return 3; }, 3, ""},
        {[]() -> int { abort_with(""); }, 1, "\n"},
        {[]() -> int { abort_with("7"); }, 7, ""},
        {[]() -> int { abort_with("+2"); }, 2, ""},
        {[]() -> int { abort_with("-1"); }, -1, ""},
        {[]() -> int { abort_with("0"); }, 0, ""},
        {[]() -> int { abort_with("7 "); }, 1, "7 \n"},
        {[]() -> int { abort_with("1.5"); }, 1, "1.5\n"},
        {[]() -> int { abort_with("99999999999999999999999"); }, 1, "99999999999999999999999\n"},
        {[]() -> int { abort_with("configuration error: disk full"); }, 1, "configuration error: disk full\n"},
        {[]() -> int { throw std::runtime_error("unexpected"); }, 1, "FAILED\nunexpected\n"},
        {[]() -> int { throw std::bad_alloc(); }, 1, "FAILED\nNot enough memory to complete the command.\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(RunWithAbortHandler(c.body, out), c.status) << c.out;
        // The stream has to be empty for numeric aborts; the status alone would not show a number
        // printed by mistake.
        EXPECT_EQ(out.str(), c.out);
    }
}

// After a child program ran, SIGPIPE is ignored; a reader that went away
// still ends the run quietly by SIGPIPE, not with an error message.
TEST_F(ShellTest, BrokenPipeOnStandardOutputEndsBySigpipeEvenWhenIgnored) {
    int out_pipe[2];
    int err_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    ASSERT_EQ(pipe(err_pipe), 0);
    // The reading end is closed before the child starts: no copy of it may
    // still be open when the child writes.
    close(out_pipe[0]);
    // The signal ends the whole process, so the check runs in a child. The pipes are made before
    // the fork, so that both processes share them.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without this line the first write would already end the child by the default action, and
        // FinishOutput would not be reached.
        std::signal(SIGPIPE, SIG_IGN);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        fw::terminal::InstallStandardOutputs();
        // endl flushes, so the write is attempted here and fails with EPIPE, since no reader is
        // left.
        std::cout << "lost" << std::endl;
        // If the signal doesn't end the child, _exit leaves at once: a normal return would carry
        // on with the test program in a second process, and exit would run its clean-up handlers
        // twice.
        _exit(FinishOutput(0));
    }
    // The parent gives up its writing ends. As long as it held the one for standard error, the
    // read loop below would not see the end of the stream and would wait forever.
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::string err;
    char buffer[256];
    // Reads until the child's end closes the pipe, and before waitpid, so a child with much to say
    // can't block on a full pipe while the parent waits for it.
    for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof buffer)) > 0;) {
        err.append(buffer, static_cast<std::size_t>(n));
    }
    close(err_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Tells an end by signal from a normal exit; WTERMSIG has a meaning only in the first case,
    // hence the assertion.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    // A broken pipe must end the run without the message that other write errors on standard
    // output get.
    EXPECT_EQ(err, "");
}

// Goes through RegPlugin::Run itself, with logger, endpoint check and real handlers, but with a UI
// that keeps its output in memory. It needs no login: the missing one is what makes namespace-add
// fail.
TEST_F(ShellTest, RunTurnsCommandFailuresIntoStatusOne) {
    ScopedHidden hidden(nullptr);
    // With colours on, escape sequences around FAILED would break the plain text comparisons.
    fw::terminal::ScopedColors colors(false);
    test::TempHome home("{}");
    fw::PluginContext context(home.ConfigDir(), k_plugin_name, [](const std::string&) {});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // not logged in (or not part of this build): FAILED, the reason, two empty lines
        {{"namespace-add", "team"}, 1, "FAILED\n", ""},
        {{"namespace-add", "--help"}, 0, "", ""},
        {{"bogus"}, 3, "", "No help topic for 'bogus'\n"},
        {{"--version"}, 0, "container-registry version 0.1.341\n", ""},
    };
    for (const Case& c : cases) {
        // The plug-in takes ownership, so a reference is kept for reading the output. It is good
        // until the plug-in is destroyed at the end of the loop body.
        auto ui = std::make_unique<fw::terminal::TestUI>();
        fw::terminal::TestUI& view = *ui;
        // A new plug-in for each case, because Run keeps the UI it was given.
        RegPlugin plugin;
        plugin.SetUI(std::move(ui));
        EXPECT_EQ(plugin.Run(context, c.args), c.status) << c.args.front();
        // Only a prefix is compared, so a case with an empty `out`, such as the one for --help,
        // says nothing about the output.
        EXPECT_EQ(view.Out().substr(0, c.out.size()), c.out) << c.args.front();
        if (c.status == 1) {
            // The last four characters are the full stop of the reason, its line break and the two
            // empty lines after it.
            EXPECT_EQ(view.Out().substr(view.Out().size() - 4), ".\n\n\n") << view.Out();
        }
        EXPECT_EQ(view.Err(), c.err) << c.args.front();
    }
}

}  // namespace
}  // namespace cr::shell

namespace cr::shell {
namespace {

// Each block starts from its own settings file and shows one outcome: unchanged endpoint, changed
// endpoint, changed endpoint with a region that is kept, and an endpoint that is not tracked.
TEST_F(ShellTest, CheckInitializedForgetsTheRegionOnlyWhenTheEndpointChanged) {
    using svc::testing::TempContext;
    // The endpoint the context reports when the host configuration names none; it has to match for
    // the first block to count as unchanged.
    const std::string endpoint = "https://cloud.ostrelcloud.example";
    const nlohmann::json logged_in = nlohmann::json::object();
    {
        // unchanged endpoint: the settings file is not touched
        TempContext temp(logged_in, {{"registry-config-vx-api", endpoint}, {"registry-config-region", "uk-south"}});
        // The raw text is compared, so writing back equal settings in another layout would also
        // fail.
        const std::string before = temp.settings_text();
        CheckInitialized(*temp.context);
        EXPECT_EQ(temp.settings_text(), before);
    }
    {
        TempContext temp(logged_in, {{"registry-config-vx-api", "https://old.example"},
                                     {"registry-config-region", "uk-south"}});
        // The old endpoint differs from the context's, so "uk-south" is dropped and the new
        // endpoint is stored in the same call; a second run would then find nothing to change.
        CheckInitialized(*temp.context);
        const nlohmann::json settings = nlohmann::json::parse(temp.settings_text());
        EXPECT_FALSE(settings.contains("registry-config-region"));
        EXPECT_EQ(settings["registry-config-vx-api"], endpoint);
    }
    {
        // The same change of endpoint, but a stored "international" stays, while the endpoint is
        // still brought up to date.
        TempContext temp(logged_in, {{"registry-config-vx-api", "https://old.example"},
                                     {"registry-config-region", "international"}});
        CheckInitialized(*temp.context);
        const nlohmann::json settings = nlohmann::json::parse(temp.settings_text());
        EXPECT_EQ(settings["registry-config-region"], "international");
        EXPECT_EQ(settings["registry-config-vx-api"], endpoint);
    }
    {
        // staging endpoints are left alone
        TempContext temp({{"APIEndpoint", "https://api.stage1.ostrelcloud.example"}},
                         {{"registry-config-region", "uk-south"}});
        // No endpoint is stored here, so the staging address differs from what the file holds;
        // still, neither is it recorded nor is the region dropped.
        const std::string before = temp.settings_text();
        CheckInitialized(*temp.context);
        EXPECT_EQ(temp.settings_text(), before);
    }
    svc::testing::clear_setting_env();
}

}  // namespace
}  // namespace cr::shell
