/*
 * Checks colours, cell widths, tables and prompts against exact output text, mostly through a
 * TestUI with scripted input and captured output. The password tests instead fork a child onto a
 * pseudo-terminal and drive it from the master side: wait for the question, wait for echo to go
 * off, type or send a signal, then collect the wait status. That order matters, because the
 * terminal would show keys that arrive while echo is still on. Colour is set outside the UI
 * object, so tests that compare output fix it first with ScopedColors.
 */
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/terminal/std_output.hpp>
#include <cr/framework/terminal/test_ui.hpp>
#include <cr/framework/terminal/ui.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace cr::fw::terminal {
namespace {

const std::string k_esc = "\x1b";

// Builds the expected text independently of the colour functions: Bold(31, "a") is ESC[1;31m, then
// a, then ESC[0m.
std::string Bold(int color, const std::string& text) {
    return k_esc + "[1;" + std::to_string(color) + "m" + text + k_esc + "[0m";
}

TEST(ColorDecision, FollowsVelmoraColorThenConsole) {
    struct Case {
        const char* env;
        bool console;
        bool expected;
    };
    // Only the exact lower-case words decide. "TRUE" without a console stays false and "False" on
    // a console stays true, so both follow the console, as do "1", "" and an unset variable.
    const Case cases[] = {
        {nullptr, true, true},   {nullptr, false, false}, {"false", true, false}, {"true", false, true},
        {"TRUE", false, false},  {"False", true, true},    {"", true, true},       {"1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecideColors(c.env, c.console), c.expected)
            << (c.env != nullptr ? c.env : "(unset)") << " console=" << c.console;
    }
}

TEST(Colors, BoldSequencesOnlyWhenEnabled) {
    {
        ScopedColors on(true);
        EXPECT_EQ(FailureColor("FAILED"), Bold(31, "FAILED"));
        EXPECT_EQ(SuccessColor("OK"), Bold(32, "OK"));
        EXPECT_EQ(WarningColor("w"), Bold(35, "w"));
        EXPECT_EQ(EntityNameColor("n"), Bold(36, "n"));
        EXPECT_EQ(CommandColor("c"), Bold(33, "c"));
        EXPECT_EQ(AdvisoryColor("a"), Bold(33, "a"));
        EXPECT_EQ(PromptColor(">"), Bold(36, ">"));
        EXPECT_EQ(HeaderColor("h"), Bold(39, "h"));
        EXPECT_EQ(TableContentHeaderColor("t"), Bold(36, "t"));
    }
    ScopedColors off(false);
    EXPECT_EQ(FailureColor("FAILED"), "FAILED");
}

TEST(Colors, DecolorizeRemovesEverySequence) {
    EXPECT_EQ(Decolorize(Bold(31, "a") + "b" + Bold(36, "c")), "abc");
    // All but the x goes: a sequence ending in K, one with a single digit, one with no number, and
    // one with two numbers ended by a bar.
    EXPECT_EQ(Decolorize(k_esc + "[K" + k_esc + "[5m" + k_esc + "[m" + k_esc + "[1;2|x"), "x");
    // Not sequences: three digits, missing terminator.
    EXPECT_EQ(Decolorize(k_esc + "[123m"), k_esc + "[123m");
    EXPECT_EQ(Decolorize(k_esc + "[1;"), k_esc + "[1;");
}

TEST(DisplayWidth, CountsTerminalCells) {
    EXPECT_EQ(DisplayWidth("abc"), 3);
    // Two characters of two cells each, 2 * 2 = 4.
    EXPECT_EQ(DisplayWidth("日本"), 4);
    EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1);           // combining acute accent
    EXPECT_EQ(DisplayWidth("\xf0\x9f\x98\x80"), 2);    // emoji
    EXPECT_EQ(DisplayWidth("\xc2\xa7"), 1);            // ambiguous width counts 1
    EXPECT_EQ(DisplayWidth(Bold(31, "ab")), 2);
    EXPECT_EQ(DisplayWidth("a\xff"), 2);               // invalid byte shows as one cell
    // Counted are a, b, the space and c. The space also ends the hex escape \x7f, which would
    // otherwise take in the c as another digit.
    EXPECT_EQ(DisplayWidth("a\tb\x7f c\x01"), 4);    // control bytes take no cell
}

TEST(Table, MultiLineCellsAndPadding) {
    ScopedColors off(false);
    std::ostringstream out;
    Table table(out, {"Name", "Value"});
    // Columns before the last are padded to their widest cell plus three blanks, while lines of
    // the last column just get three blanks after their text. The continuation line therefore
    // starts after 4 + 3 = 7 blanks, and "first" is not padded to the length of "second".
    table.Add({"ab", "first\nsecond"});
    table.Print();
    EXPECT_EQ(out.str(),
              "Name   Value   \n"
              "ab     first   \n"
              "       second   \n");
}

TEST(Table, ColouredCellsPadAsPlainTextAndHeaderIsColoured) {
    ScopedColors on(true);
    std::ostringstream out;
    Table table(out, {"A", "B"});
    // Escape sequences do not count towards the padding: "long" is 4 cells wide, so A and x are
    // each followed by 4 - 1 + 3 = 6 blanks. The table colours the first column itself and leaves
    // "v" plain.
    table.Add({"x", Bold(31, "red")});
    table.Add({"long", "v"});
    table.Print();
    EXPECT_EQ(out.str(), Bold(39, "A") + "      " + Bold(39, "B") + "   \n" +  //
                             Bold(36, "x") + "      " + Bold(31, "red") + "   \n" +  //
                             Bold(36, "long") + "   v   \n");
}

TEST(Table, WidthsOnlyGrowAndHeaderPrintsOnce) {
    ScopedColors off(false);
    std::ostringstream out;
    Table table(out, {"K", "V"});
    table.Add({"longer", "1"});
    table.Print();
    // The width of 6 from "longer" is kept, so "s" is followed by 6 - 1 + 3 = 8 blanks. The second
    // Print writes just the rows added since the first.
    table.Add({"s", "2"});
    // There are two headers, so the third cell has no column and does not appear.
    table.Add({"a", "b", "dropped"});
    table.Print();
    EXPECT_EQ(out.str(),
              "K        V   \n"
              "longer   1   \n"
              "s        2   \n"
              "a        b   \n");
}

TEST(UI, SayOkWarnFailed) {
    ScopedColors on(true);
    TestUI ui;
    ui.Say("hello");
    ui.Say("");
    ui.Ok();
    ui.Warn("careful");
    ui.Failed("it broke");
    EXPECT_EQ(ui.Out(), "hello\n\n" + Bold(32, "OK") + "\n" + Bold(35, "careful") + "\n" + Bold(31, "FAILED") +
                            "\nit broke\n\n");
    EXPECT_EQ(ui.Err(), "");
}

TEST(Prompt, BoolWithoutOptionsShowsDefaultAndReasks) {
    ScopedColors on(true);
    // "maybe" is refused and asked again; "YES" shows that case does not matter.
    TestUI ui("maybe\nYES\n");
    bool answer = false;
    auto outcome = ui.Prompt("Continue?").Resolve(&answer);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(answer);
    // The upper-case N marks the default, taken from the false that `answer` holds before the
    // call.
    std::string question = "Continue? [y/N]" + Bold(36, ">") + " ";
    // The answers appear in the output because TestUI's default options do not mark the input as a
    // console, so the prompt echoes what it read.
    EXPECT_EQ(ui.Out(), question + "maybe\n" + Bold(31, "Please enter 'y', 'n', 'yes' or 'no'.") + "\n" + question +
                            "YES\n");
}

TEST(Prompt, BoolEmptyAnswerKeepsDefault) {
    ScopedColors off(false);
    // One empty line for each of the two prompts; each keeps the value its destination already
    // had.
    TestUI ui("\n\n");
    bool no = false;
    EXPECT_TRUE(ui.Prompt("Q").Resolve(&no));
    EXPECT_FALSE(no);
    bool yes = true;
    EXPECT_TRUE(ui.Prompt("Q").Resolve(&yes));
    EXPECT_TRUE(yes);
    EXPECT_EQ(ui.Out(), "Q [y/N]> \nQ [Y/n]> \n");
}

TEST(Prompt, ChoicesReaskShowsWholeQuestion) {
    ScopedColors off(false);
    // 3 is past the last of the two choices. Numbering starts at 1, so 2 then picks "b".
    TestUI ui("3\n2\n");
    std::string choice;
    auto outcome = ui.ChoicesPrompt("Pick one", {"a", "b"}).Resolve(&choice);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(choice, "b");
    // The destination's starting value is none of the choices, so the parentheses stay empty.
    std::string question = "Pick one\n1. a\n2. b\nEnter a number ()> ";
    EXPECT_EQ(ui.Out(), question + "3\nPlease enter a number between 1 to 2.\n" + question + "2\n");
}

TEST(Prompt, ChoicesDefaultAndErrors) {
    ScopedColors off(false);
    TestUI ui("x\n");
    std::string choice = "b";
    PromptOptions options;
    // With NoLoop the first bad answer comes back as an error: "x" is echoed, but no message is
    // printed and the question is not repeated.
    options.NoLoop = true;
    auto outcome = ui.ChoicesPrompt("Pick", {"a", "b"}, options).Resolve(&choice);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, InputError::NotNumber);
    EXPECT_EQ(ui.Out(), "Pick\n1. a\n2. b\nEnter a number (2)> x\n");

    int wrong = 0;
    // The scripted input is already used up, yet the error names the destination type, so the type
    // is checked before an answer is read.
    auto unsupported = ui.ChoicesPrompt("Pick", {"a"}).Resolve(&wrong);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().message, "Pick (unsupported destination type: *int32)");
}

TEST(Prompt, SingleValueKindsAndMessages) {
    ScopedColors off(false);
    TestUI ui("\nabc\n-42\n");
    PromptOptions required;
    // With Required, the starting 7 is neither shown in the question nor kept for an empty answer.
    required.Required = true;
    std::int64_t number = 7;
    ASSERT_TRUE(ui.Prompt("N", required).Resolve(&number));
    EXPECT_EQ(number, -42);
    EXPECT_EQ(ui.Out(), "N> \nPlease enter value.\nN> abc\nPlease enter a valid number.\nN> -42\n");

    ui.ClearOutput();
    // Without Required the starting 0.5 is offered as the default. "1.5x" is refused as a whole,
    // although it begins with a valid number.
    ui.SetInput("1.5x\n2.5\n");
    double real = 0.5;
    ASSERT_TRUE(ui.Prompt("F").Resolve(&real));
    EXPECT_DOUBLE_EQ(real, 2.5);
    EXPECT_EQ(ui.Out(), "F (0.5)> 1.5x\nPlease enter a valid floating number.\nF (0.5)> 2.5\n");

    ui.ClearOutput();
    // A uint8_t holds 0 to 255, so 300 and -1 are refused rather than wrapped, and 200 is taken.
    ui.SetInput("300\n-1\n200\n");
    std::uint8_t small = 0;
    ASSERT_TRUE(ui.Prompt("U").Resolve(&small));
    EXPECT_EQ(small, 200);

    // The trailing blanks are cut off and the inner one stays.
    ui.SetInput("hello world  \n");
    DynamicValue dynamic = std::string("x");
    ASSERT_TRUE(ui.Prompt("D").Resolve(&dynamic));
    EXPECT_EQ(std::get<std::string>(dynamic), "hello world");

    auto nil = ui.Prompt("M").Resolve(nullptr);
    ASSERT_FALSE(nil);
    EXPECT_EQ(nil.error().message, "M (invalid destination: nil)");
}

TEST(Prompt, ValidatorErrorIsShownAndAskedAgain) {
    ScopedColors off(false);
    TestUI ui("bad\ngood\n");
    PromptOptions options;
    options.HideDefault = true;
    // A returned text is printed as the error and the question is asked again; nullopt accepts the
    // answer.
    options.ValidateFunc = [](const std::string& answer) -> std::optional<std::string> {
        if (answer == "bad") {
            return std::string("not acceptable");
        }
        return std::nullopt;
    };
    std::string value;
    ASSERT_TRUE(ui.Prompt("V", options).Resolve(&value));
    EXPECT_EQ(value, "good");
    EXPECT_EQ(ui.Out(), "V> bad\nnot acceptable\nV> good\n");
}

TEST(Prompt, ExhaustedInputIsAnErrorNotALoop) {
    ScopedColors off(false);
    // With no line break before the end of input, the text read so far is not taken as an answer
    // and the destination keeps its value.
    TestUI ui("partial");
    std::string value = "keep";
    PromptOptions required;
    required.Required = true;
    auto outcome = ui.Prompt("Q", required).Resolve(&value);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "Could not read from input: EOF");
    EXPECT_EQ(value, "keep");
    EXPECT_EQ(ui.Out(), "Q> ");

    ui.SetInput("");
    std::string chosen;
    auto choices = ui.ChoicesPrompt("Pick", {"a", "b"}).Resolve(&chosen);
    ASSERT_FALSE(choices);
    EXPECT_EQ(choices.error().message, "Could not read from input: EOF");
    EXPECT_EQ(chosen, "");
}

// Input that holds a NUL or runs past 64 KiB without a line break (a file or
// device given as standard input) ends the prompt at once, unread beyond.
TEST(Prompt, AnswersWithNulOrPast64KiBEndThePrompt) {
    ScopedColors off(false);
    const std::string limit(k_answer_limit, 'a');
    // The NUL inputs are built from a length or a fill count, since a plain literal would be cut
    // at its first NUL: "ab\0cd\n" is 2 + 1 + 2 + 1 = 6 bytes.
    const struct {
        std::string input;
        std::string error;
    } cases[] = {
        {std::string("ab\0cd\n", 6), "Could not read from input: the answer contains a NUL character"},
        {std::string(1 << 20, '\0'), "Could not read from input: the answer contains a NUL character"},
        {limit + "a\n", "Could not read from input: the answer is longer than 64 KiB"},
        {std::string(4 << 20, 'y'), "Could not read from input: the answer is longer than 64 KiB"},
    };
    for (const auto& c : cases) {
        TestUI ui(c.input);
        std::string value = "keep";
        auto outcome = ui.Prompt("Q").Resolve(&value);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, c.error);
        EXPECT_EQ(value, "keep");
    }
    // The limit itself is still allowed: exactly k_answer_limit characters and a line break
    // succeed, while one more 'a' failed above.
    TestUI ui(limit + "\n");
    std::string value;
    ASSERT_TRUE(ui.Prompt("Q").Resolve(&value));
    EXPECT_EQ(value, limit);
}

PromptOptions HiddenDefault() {
    PromptOptions options;
    options.HideDefault = true;
    options.NoLoop = true;
    return options;
}

// The options of the password prompts (kvx-archive-load's ChartMuseum password).
PromptOptions Hidden() {
    PromptOptions options;
    options.Required = true;
    options.HideInput = true;
    return options;
}

TEST(UI, ConsoleInputIsNotEchoed) {
    ScopedColors off(false);
    UIOptions console;
    // A real console shows the typed text itself, so the prompt must write neither "abc" nor a
    // line break after the question.
    console.input_is_console = true;
    TestUI ui("abc\n", console);
    std::string answer;
    EXPECT_TRUE(ui.Prompt("Q", HiddenDefault()).Resolve(&answer));
    EXPECT_EQ(answer, "abc");
    EXPECT_EQ(ui.Out(), "Q> ");
}

// Reads what the child writes to the console until `marker` shows (or the child is done).
std::string ReadUntil(int master, const std::string& marker) {
    // Text is collected over all reads, so a marker split between two of them is still found. The
    // result may run past the marker, or lack it after a timeout or the end of the child's output.
    std::string seen;
    char buffer[256];
    while (seen.find(marker) == std::string::npos) {
        pollfd readable{master, POLLIN, 0};
        if (poll(&readable, 1, 10000) <= 0) {
            break;  // a stuck child fails the test instead of hanging it
        }
        ssize_t n = read(master, buffer, sizeof buffer);
        // On Linux, reading the master fails with EIO once the child's side is closed, so an error
        // counts as the end just like 0.
        if (n <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
}

// The child's wait status; a child still running after 10 s is killed.
int WaitChild(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        // With WNOHANG, waitpid returns 0 while the child is still running. 1000 rounds of 10 ms
        // make up the 10 s.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    // Waits for the killed child so that no zombie stays. The status then reports SIGKILL, which
    // fails the callers' checks.
    waitpid(pid, &status, 0);
    return status;
}

// The prompt is written just before echo goes off; wait for the switch.
void WaitForEchoOff(int master) {
    for (int i = 0; i < 500; ++i) {
        termios state{};
        // On Linux, asking the master gives the settings of the terminal the child uses. After 500
        // rounds of 10 ms, about 5 s, the function returns without telling the caller, so callers
        // test the effect themselves.
        if (tcgetattr(master, &state) == 0 && (state.c_lflag & ECHO) == 0) {
            return;
        }
        usleep(10000);
    }
}

TEST(WriteAll, WaitsWhileANonBlockingDescriptorIsFullAndReportsAClosedOne) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    const std::string bytes(1 << 20, 'x');  // far more than the pipe holds
    std::string received;
    // The reader must run beside WriteAll: nothing else empties the pipe, so writing 1 MiB from
    // this thread alone would never finish.
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(WriteAll(ends[1], bytes), 0);
    // Closing the write end gives the reader its end of file; joining before that would wait
    // forever.
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(received.size(), bytes.size());

    // The descriptor was closed above, so the write fails and WriteAll returns the errno value
    // instead of 0.
    EXPECT_EQ(WriteAll(ends[1], "late"), EBADF);
}

// In a child: asks for a password on the console, prints it in brackets and
// exits with 0 (1 when the prompt failed).
[[noreturn]] void RunPasswordPrompt() {
    SetColorsEnabled(false);
    auto ui = NewStdUI();
    std::string answer;
    const auto outcome = ui->Prompt("Password", Hidden()).Resolve(&answer);
    // std::endl flushes here because _exit does not flush std::cout. _exit also keeps the forked
    // copy of the test program from running its exit handlers.
    std::cout << "[" << answer << "]" << std::endl;
    _exit(outcome ? 0 : 1);
}

bool EchoOn(int master) {
    termios state{};
    tcgetattr(master, &state);
    return (state.c_lflag & ECHO) != 0;
}

TEST(Password, ReadWithEchoOffOnAConsole) {
    int master = -1;
    // The child gets the pseudo-terminal as its standard streams and controlling terminal; the
    // parent keeps the master side.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RunPasswordPrompt();
    }
    std::string before = ReadUntil(master, "> ");
    EXPECT_NE(before.find("Password> "), std::string::npos) << before;
    WaitForEchoOff(master);
    ASSERT_EQ(write(master, "s3cret\n", 7), 7);
    std::string after = ReadUntil(master, "]");
    // Waits before closing the master, since closing it hangs up the terminal and would send the
    // child SIGHUP.
    int status = WaitChild(pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(after.find("[s3cret]"), std::string::npos) << after;
    // Typed characters are not echoed: the secret shows only inside the brackets.
    EXPECT_EQ(after.find("s3cret"), after.find("[s3cret]") + 1) << after;
}

TEST(Password, SignalsThatEndTheProcessRestoreTheConsoleFirst) {
    struct Case {
        int signal;
        const char* key;  // typed on the console; none: sent with kill
        int exit_status;  // -1: ended by the signal itself
    };
    // The bytes \x03 and \x1c are the usual interrupt and quit keys, which the terminal itself
    // turns into signals for its foreground process group.
    const Case cases[] = {
        {SIGINT, "\x03", 2},
        {SIGTERM, nullptr, 2},
        {SIGQUIT, "\x1c", -1},
        {SIGHUP, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // SIGQUIT must not leave a core file behind.
            prctl(PR_SET_DUMPABLE, 0);
            RunPasswordPrompt();
        }
        ReadUntil(master, "> ");
        WaitForEchoOff(master);
        // Shows that the wait saw the switch and did not just run out, so echo being on later
        // proves a restore.
        EXPECT_FALSE(EchoOn(master));
        if (c.key != nullptr) {
            ASSERT_EQ(write(master, c.key, 1), 1);
        } else {
            kill(pid, c.signal);
        }
        int status = WaitChild(pid);
        // Checked after the child has ended and while the master is still open, so the restore
        // must have come from the child.
        EXPECT_TRUE(EchoOn(master));
        close(master);
        if (c.exit_status >= 0) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signal);
        }
    }
}

// A small job-control shell on the console: runs the prompt as a job of its
// own in front; when the job stops, takes the console back and says
// "STOPPED", waits for a line, then brings the job back in front and ends
// with the job's exit status.
[[noreturn]] void RunPromptAsJob() {
    // After handing the console over, this process is in the background, where tcsetpgrp raises
    // SIGTTOU and would stop it.
    signal(SIGTTOU, SIG_IGN);
    const pid_t job = fork();
    if (job == 0) {
        // An ignored signal stays ignored across fork, so the job puts the default back.
        signal(SIGTTOU, SIG_DFL);
        setpgid(0, 0);
        // Waits until the job is in front, since a background job that reads the console or
        // changes its settings would be stopped too early.
        while (tcgetpgrp(STDIN_FILENO) != getpgrp()) {
            usleep(1000);
        }
        RunPasswordPrompt();
    }
    // Parent and job both set the group, so it exists whichever of them runs first.
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    int status = 0;
    // WUNTRACED makes waitpid return for a stopped job too; the loop ends once the job has really
    // finished.
    while (waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
        tcsetpgrp(STDIN_FILENO, getpgrp());
        std::cout << "STOPPED" << std::endl;
        std::string line;
        std::getline(std::cin, line);
        // The console is handed over before SIGCONT, so the job is already in front when it
        // resumes. The negative id signals its whole group.
        tcsetpgrp(STDIN_FILENO, job);
        kill(-job, SIGCONT);
    }
    // 100 stands for a job ended by a signal, apart from the prompt's own 0 and 1.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
}

TEST(Password, StopRestoresTheConsoleAndContinuingHidesTheInputAgain) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RunPromptAsJob();
    }
    ReadUntil(master, "> ");
    WaitForEchoOff(master);
    ASSERT_EQ(write(master, "\x1a", 1), 1);  // the suspend key
    std::string stopped = ReadUntil(master, "STOPPED");
    ASSERT_NE(stopped.find("STOPPED"), std::string::npos) << stopped;
    // The shell never changes the echo setting and prints "STOPPED" after the job has stopped, so
    // it was the job that turned echo back on.
    EXPECT_TRUE(EchoOn(master));
    // The shell just waits for a line and does not look at its text.
    ASSERT_EQ(write(master, "fg\n", 3), 3);
    WaitForEchoOff(master);
    EXPECT_FALSE(EchoOn(master));
    ASSERT_EQ(write(master, "s3cret\n", 7), 7);
    std::string after = ReadUntil(master, "]");
    int status = WaitChild(pid);
    EXPECT_TRUE(EchoOn(master));
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(after.find("[s3cret]"), std::string::npos) << after;
    EXPECT_EQ(after.find("s3cret"), after.find("[s3cret]") + 1) << after;
}

}  // namespace
}  // namespace cr::fw::terminal
