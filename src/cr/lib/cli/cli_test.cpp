/*
 * Runs the command-line application in memory and compares what it parses, prints and returns with
 * exact expected text. A fixture declares three commands; two share an action that flattens its
 * context into one string, and the third has no action. One table holds command lines that must
 * reach the action, a second those that must end in help, version or an error without calling it.
 * The remaining tests parse a context without the application and check how a rejected value is
 * quoted in the message.
 */
#include <cr/lib/cli/app.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace cr::lib::cli {
namespace {

// What the action saw, flattened for comparison: "q=true format=x build-arg=[a,b] args=[n1,n2]".
std::string describe(const Context& context) {
    // Presence and value are looked up under different names of one option where it has two
    // ("quiet" then "q", "o" then "output"), so a match also shows that both names reach the same
    // value. Options that were not given leave no trace, which keeps "format= " (given but empty)
    // distinct from absent.
    std::string out;
    if (context.IsSet("quiet")) {
        out += "q=" + std::string(context.Bool("q") ? "true" : "false") + " ";
    }
    if (context.IsSet("format")) {
        out += "format=" + context.String("format") + " ";
    }
    if (context.IsSet("o")) {
        out += "output=" + context.String("output") + " ";
    }
    if (context.IsSet("build-arg")) {
        out += "build-arg=[";
        // Each value is closed by ";", so {"A=1", "B=2"} becomes "A=1;B=2;" and an empty list
        // leaves "[]".
        for (const std::string& value : context.StringSlice("build-arg")) {
            out += value + ";";
        }
        out += "] ";
    }
    out += "args=[";
    for (const std::string& arg : context.Args()) {
        out += arg + ";";
    }
    return out + "]";
}

// The recording action captures `this`, so a fixture must stay where it was constructed: the
// actions of a copy would still write to the original's `seen` and `calls`.
struct Fixture {
    App app;
    std::string seen;
    int calls = 0;

    Fixture() {
        app.name = "tool";
        app.help_name = "tool";
        app.version = "1.2.3";
        const auto record = [this](const Context& context) {
            ++calls;
            seen = context.CommandName() + ": " + describe(context);
        };
        // The names are declared both with a blank after the comma ("quiet, q") and without
        // ("output,o"), so the cases cover the trimming of declared names.
        app.commands.push_back(Command{"list", {"ls"}, "tool list [--format FORMAT]", "List things.",
                                       {{"format", FlagKind::Value, "Formats."},
                                        {"quiet, q", FlagKind::Switch, "Quiet."},
                                        {"output,o", FlagKind::Value, "Output."},
                                        {"build-arg", FlagKind::List, "Arg."}},
                                       record});
        // The line break in the usage text is deliberate: it shows how help lays out a usage of
        // more than one line.
        app.commands.push_back(Command{"rm", {}, "tool rm NAME\nNAME is a name.", "Remove.", {}, record});
        // The last initializer leaves the action empty, so running this command prints its help
        // instead of calling `record`.
        app.commands.push_back(Command{"secret", {"s"}, "tool secret", "Hidden.", {}, {}});
    }

    struct Outcome {
        int status;
        std::string out;
        std::string err;
    };

    Outcome run(std::vector<std::string> words) {
        // Fills the program-name slot that `Run` skips; without it the first word of each case
        // would be lost. `words` is a copy, so the case table stays unchanged.
        words.insert(words.begin(), "cr");
        std::ostringstream out;
        std::ostringstream err;
        const int status = app.Run(words, out, err);
        return {status, out.str(), err.str()};
    }
};

// The usage column starts two blanks after the widest option form: "--output value, -o value" is
// 24 characters, so the 11 characters of "--quiet, -q" are followed by 15 blanks.
const char* const k_list_help =
    "NAME:\n"
    "list - List things.\n"
    "\n"
    "USAGE:\n"
    "   tool list [--format FORMAT]\n"
    "\n"
    "OPTIONS:\n"
    "   --format value            Formats.\n"
    "   --quiet, -q               Quiet.\n"
    "   --output value, -o value  Output.\n"
    "   --build-arg value         Arg.\n"
    "\n";

// The second usage line of `rm` stands unindented and splits the command column in two: `list` and
// `rm` align with each other, `secret` and `help` align separately with a wider column.
const char* const k_app_help =
    "NAME:\n"
    "   tool - A new cli application\n"
    "\n"
    "USAGE:\n"
    "   tool [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   1.2.3\n"
    "\n"
    "COMMANDS:\n"
    "     list, ls  tool list [--format FORMAT]\n"
    "     rm        tool rm NAME\n"
    "NAME is a name.\n"
    "     secret, s  tool secret\n"
    "     help, h    Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --help, -h     show help\n"
    "   --version, -v  print the version\n";

TEST(CliAppTest, ParsesCommandLinesForTheAction) {
    struct Case {
        std::vector<std::string> words;
        std::string seen;
    };
    // Expected arguments follow from reordering first and parsing second. {"a", "-q", "b"} is
    // parsed as {"-q", "b", "a"}, giving [b;a;]. {"a", "-q", "--", "b"} becomes {"-q", "a", "--",
    // "b"}; parsing stops at "a", so "--" is no longer consumed and stays an argument.
    const Case cases[] = {
        {{"list"}, "list: args=[]"},
        {{"ls", "a"}, "list: args=[a;]"},
        {{"list", "--format", "{{.ID}}"}, "list: format={{.ID}} args=[]"},
        {{"list", "-format={{.ID}}"}, "list: format={{.ID}} args=[]"},
        {{"list", "--format="}, "list: format= args=[]"},
        // a value option takes the next word even when it looks like an option
        {{"list", "--format", "-q"}, "list: format=-q args=[]"},
        {{"list", "-q"}, "list: q=true args=[]"},
        {{"list", "--quiet=false"}, "list: q=false args=[]"},
        {{"list", "-q=1"}, "list: q=true args=[]"},
        {{"list", "-o", "json"}, "list: output=json args=[]"},
        {{"list", "--output=json"}, "list: output=json args=[]"},
        {{"list", "--build-arg", "A=1", "--build-arg=B=2"}, "list: build-arg=[A=1;B=2;] args=[]"},
        // words before the first option move behind the options
        {{"list", "a", "b", "-q"}, "list: q=true args=[a;b;]"},
        {{"list", "a", "-q", "b"}, "list: q=true args=[b;a;]"},
        // parsing stops at the first positional word
        {{"list", "a", "-q", "b", "--format", "x"}, "list: q=true args=[b;--format;x;a;]"},
        // "--" ends the options
        {{"list", "-q", "--", "-x"}, "list: q=true args=[-x;]"},
        {{"list", "--", "-q"}, "list: args=[-q;]"},
        {{"list", "a", "-q", "--", "b"}, "list: q=true args=[a;--;b;]"},
        // a lone "-" is a positional word
        {{"list", "-", "-q"}, "list: q=true args=[-;]"},
        {{"rm", "n1", "n2"}, "rm: args=[n1;n2;]"},
        // global options end before the command word
        {{"--", "rm", "x"}, "rm: args=[x;]"},
    };
    for (const Case& c : cases) {
        // A new fixture for each case starts `calls` at 0, so the check for 1 below also catches
        // an action that runs twice.
        Fixture fixture;
        const Fixture::Outcome outcome = fixture.run(c.words);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(fixture.calls, 1) << c.seen;
        EXPECT_EQ(fixture.seen, c.seen);
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(CliAppTest, PrintsHelpVersionAndUsageErrors) {
    // `std::string` copies are needed because the table joins them to literals with "+", which two
    // character pointers do not allow.
    const std::string list_help = k_list_help;
    const std::string app_help = k_app_help;
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string out;
        std::string err;
    };
    // Usage errors still return 0 and print to `out`; status 3 goes with an unknown command or
    // topic, reported on `err`. Messages show one dash even when two were typed. The wording
    // differs by level: "Incorrect Usage:" for a command's options, "Incorrect Usage." for global
    // ones, and no such prefix when two names of one option are mixed.
    const Case cases[] = {
        {{}, 0, app_help, ""},
        {{"help"}, 0, app_help, ""},
        {{"h"}, 0, app_help, ""},
        {{"--help"}, 0, app_help, ""},
        {{"-h", "list"}, 0, app_help, ""},
        {{"--version"}, 0, "tool version 1.2.3\n", ""},
        {{"-v"}, 0, "tool version 1.2.3\n", ""},
        {{"help", "list"}, 0, list_help, ""},
        {{"help", "ls"}, 0, list_help, ""},
        {{"list", "--help"}, 0, list_help, ""},
        {{"list", "a", "-h"}, 0, list_help, ""},
        {{"help", "rm"}, 0, "NAME:\nrm - Remove.\n\nUSAGE:\n   tool rm NAME\nNAME is a name.\n\n", ""},
        {{"help", "help"}, 0, "NAME:\nhelp - \n\nUSAGE:\n   Shows a list of commands or help for one command\n\n", ""},
        // a command without an action shows its help
        {{"s"}, 0, "NAME:\nsecret - Hidden.\n\nUSAGE:\n   tool secret\n\n", ""},
        {{"nope"}, 3, "", "No help topic for 'nope'\n"},
        {{"LIST"}, 3, "", "No help topic for 'LIST'\n"},
        {{"help", "nope"}, 3, "", "No help topic for 'nope'\n"},
        {{"list", "--nope"}, 0, "Incorrect Usage: flag provided but not defined: -nope\n\n" + list_help, ""},
        {{"list", "--nope=1"}, 0, "Incorrect Usage: flag provided but not defined: -nope\n\n" + list_help, ""},
        {{"list", "--format"}, 0, "Incorrect Usage: flag needs an argument: -format\n\n" + list_help, ""},
        {{"list", "-q=yes"}, 0,
         "Incorrect Usage: invalid boolean value \"yes\" for -q: parse error\n\n" + list_help, ""},
        {{"list", "---q"}, 0, "Incorrect Usage: bad flag syntax: ---q\n\n" + list_help, ""},
        {{"list", "-q", "--quiet"}, 0, "Cannot use two forms of the same flag: q quiet\n\n" + list_help, ""},
        {{"--nope", "list"}, 0, "Incorrect Usage. flag provided but not defined: -nope\n\n" + app_help, ""},
    };
    for (const Case& c : cases) {
        Fixture fixture;
        const Fixture::Outcome outcome = fixture.run(c.words);
        // The first case has no words, and `front()` on an empty vector is undefined, hence the
        // substitute label.
        const std::string label = c.words.empty() ? "(none)" : c.words.front();
        EXPECT_EQ(outcome.status, c.status) << label;
        EXPECT_EQ(outcome.out, c.out) << label;
        EXPECT_EQ(outcome.err, c.err) << label;
        // Neither help nor an error may run an action, even when the command word itself was
        // valid.
        EXPECT_EQ(fixture.calls, 0) << label;
    }
}

TEST(CliAppTest, ContextParseServesHandlerTests) {
    const std::vector<Flag> flags{{"quiet, q", FlagKind::Switch, ""}, {"tag, t", FlagKind::Value, ""}};
    // The words exclude the command word and are reordered to {"-t", "ns/img", "-q", "dir"} before
    // parsing. `value()` throws if they are rejected, so a parse failure ends the test here.
    const Context context = Context::Parse("build", flags, {"dir", "-t", "ns/img", "-q"}).value();
    EXPECT_TRUE(context.Bool("quiet"));
    EXPECT_TRUE(context.IsSet("q"));
    EXPECT_EQ(context.String("tag"), "ns/img");
    EXPECT_EQ(context.String("t"), "ns/img");
    EXPECT_FALSE(context.IsSet("nothing"));
    EXPECT_EQ(context.Args(), std::vector<std::string>{"dir"});
    EXPECT_EQ(context.NArg(), 1u);
    EXPECT_EQ(context.CommandName(), "build");
    // `ErrorText` yields nothing on success, so this comparison also fails if the undeclared
    // option were accepted.
    EXPECT_EQ(ErrorText(Context::Parse("build", flags, {"--x"})), "flag provided but not defined: -x");
}

TEST(CliAppTest, QuotesValuesInMessagesLikeThePrintfVerb) {
    Fixture fixture;
    // The value holds a quote, a backslash, a line break and the byte ff, which is not valid
    // UTF-8; each needs its own kind of escape.
    const Fixture::Outcome outcome = fixture.run({"list", "-q=a\"b\\\n\xff"});
    // Compares the text before the first line break, leaving out the help that follows. A raw line
    // break from the value would cut the message short and fail the comparison.
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')),
              "Incorrect Usage: invalid boolean value \"a\\\"b\\\\\\n\\xff\" for -q: parse error");
    // Characters that print nothing visible are escaped too (a soft hyphen, a zero-width space).
    const Fixture::Outcome invisible = fixture.run({"list", "-q=\xc2\xad\xe2\x80\x8b\xc3\xa9"});
    // The bytes c3 a9 encode a visible letter and must come through unescaped, unlike the two
    // invisible characters before them.
    EXPECT_EQ(invisible.out.substr(0, invisible.out.find('\n')),
              "Incorrect Usage: invalid boolean value \"\\u00ad\\u200b\xc3\xa9\" for -q: parse error");
}

}  // namespace
}  // namespace cr::lib::cli
