/*
 * Checks masking with exact pairs of input and output, and printers by the file content, file mode
 * and standard error text they leave. The printers come straight from NewLogger, so the
 * process-wide one is not touched. The file tests put the process id in their directory name to
 * keep parallel runs apart.
 */
#include <cr/framework/trace/logger.hpp>
#include <cr/framework/trace/sanitize.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace cr::fw {
namespace {

TEST(Sanitize, MasksCredentials) {
    // "grant_type=refresh_token" stays because no "=" follows the word token there, and
    // "token_type" stays because an underscore does.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Authorization: Bearer abc\r\nAccept: x\r\n", "Authorization: [PRIVATE DATA HIDDEN]\nAccept: x\r\n"},
        {"X-Auth-Token: t1\r\n", "X-Auth-Token: [PRIVATE DATA HIDDEN]\n"},
        {"grant_type=refresh_token&refresh_token=r1&response_type=cloud_iam",
         "grant_type=refresh_token&refresh_token=[PRIVATE DATA HIDDEN]&response_type=cloud_iam"},
        {"a?password=p&apikey=k", "a?password=[PRIVATE DATA HIDDEN]&apikey=[PRIVATE DATA HIDDEN]"},
        {R"({"access_token": "abc","token_type":"Bearer"})",
         R"({"access_token":"[PRIVATE DATA HIDDEN]","token_type":"Bearer"})"},
        {R"({"token":"secret"})", R"({"token":"[PRIVATE DATA HIDDEN]"})"},
        {R"({"Password" : "x"})", R"({"Password" : "x"})"},  // blank before the colon: not a match
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
    }
}

TEST(Logger, SettingsChoosePrinter) {
    EXPECT_TRUE(NewLogger("")->IsNull());
    EXPECT_TRUE(NewLogger("False")->IsNull());
    EXPECT_FALSE(NewLogger("TRUE")->IsNull());
}

TEST(Logger, FileLoggerAppendsWholeLines) {
    auto dir = std::filesystem::temp_directory_path() / ("cr_trace_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = (dir / "trace.log").string();
    {
        // The temporary stream closes at the end of the statement, so "old" is in the file before
        // the logger opens it.
        std::ofstream(path) << "old\n";
    }
    {
        auto printer = NewLogger(path);
        printer->Println("one");
        printer->Printf("two\n");
        printer->Print("three");
        // NewLogger returns a plain Printer, so Close is reached through a cast to Closer.
        EXPECT_EQ(ErrorText(dynamic_cast<Closer&>(*printer).Close()), std::nullopt);
    }
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "old\none\ntwo\nthree\n");
    std::filesystem::remove_all(dir);
}

// A new trace file is private whatever the umask; an existing one keeps its mode.
TEST(Logger, NewTraceFileIsPrivate) {
    auto dir = std::filesystem::temp_directory_path() / ("cr_trace_mode_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "trace.log";
    // With a umask of 0 no mode bits are removed, so 0600 can come only from the open call.
    const ::mode_t old_mask = ::umask(0);
    // The temporary printer is destroyed at the end of the statement, which closes the file.
    NewLogger(path.string())->Println("x");
    ::umask(old_mask);
    struct ::stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove_all(dir);
}

TEST(Logger, UnopenableFileFallsBackToStandardError) {
    // Capturing starts first because NewLogger itself prints the message about the file.
    testing::internal::CaptureStderr();
    auto printer = NewLogger("/nonexistent-dir-cr/x/trace.log");
    printer->Println("after");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "An error occurred when creating log file '/nonexistent-dir-cr/x/trace.log':\n"
              "open /nonexistent-dir-cr/x/trace.log: no such file or directory\n\nafter\n");
}

}  // namespace
}  // namespace cr::fw
