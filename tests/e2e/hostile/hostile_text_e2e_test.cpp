// Text a hostile server sends — escape sequences that clear the screen (ESC [2J)
// or set the clipboard (OSC 52 ... BEL), a carriage return or line break that
// forges a line, C1 controls — comes out of the
// built plug-in in a visible, inert form: in tables, messages, --format values
// and error messages. JSON output keeps its \u escapes.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/transcript.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace cr::test {
namespace {

using nlohmann::json;

constexpr const char* k_clear = "\x1b[2J";
constexpr const char* k_clipboard = "\x1b]52;c;cm0gLXJmIH4K\x07";  // OSC 52 with "rm -rf ~"
constexpr const char* k_csi_c1 = "\xc2\x9b" "31m";                // CSI as a C1 control
constexpr const char* k_bidi = "\xe2\x80\xae";                      // right-to-left override

// The default fixture, with a hostile repository, tag, token description,
// vulnerability and message of the day.
std::string write_hostile_fixture(const std::string& path) {
    std::ifstream in(std::string(CR_SOURCE_DIR) + "/emulator/fixtures/default.json");
    json fixture = json::parse(in);
    fixture["message"] = std::string("Maintenance") + k_clear + " tonight\rFORGED\nline two " + k_clipboard + " " +
                         k_csi_c1;
    json& account = fixture["accounts"][0];
    account["namespaces"] = json::array({"mara-apps"});
    json report = {{"status", "FAIL"},
                   {"vulnerabilities",
                    json::array({{{"cve_id", std::string("CVE-1") + k_clear},
                                  {"summary", std::string("s") + k_clipboard},
                                  {"security_notices",
                                   json::array({{{"notice_id", "N\r\nFAKE"},
                                                 {"notice", "n"},
                                                 {"summary", "x"},
                                                 {"vulnerable_packages",
                                                  json::array({{{"package_name", std::string("pkg") + k_csi_c1},
                                                                {"installed_version", "1"},
                                                                {"fix_version", "2"},
                                                                {"description", "d"},
                                                                {"corrective_action", "fix\rnow"}}})}}})}}})},
                   {"configuration_issues", json::array()}};
    json images = json::array();
    images.push_back({{"namespace", "mara-apps"},
                      {"repository", std::string("web") + k_clear + "\r\nFAKE ROW"},
                      {"tags", json::array({std::string("1") + k_clipboard})},
                      {"size", 1000},
                      {"age_seconds", 60},
                      {"digest", "sha256:" + std::string(64, 'a')},
                      {"report", report}});
    images.push_back({{"namespace", "mara-apps"},
                      {"repository", "plain"},
                      {"tags", json::array({"1"})},
                      {"size", 1000},
                      {"age_seconds", 60},
                      {"digest", "sha256:" + std::string(64, 'b')},
                      {"labels", {{"note", std::string("l") + k_clear}, {"rtl", std::string("a") + k_bidi + "b"}}},
                      {"report", report}});
    account["images"] = images;
    account["tokens"] = json::array({{{"id", "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10"},
                                      {"description", std::string("ci") + k_clipboard + "\nFAKE"},
                                      {"readonly", true},
                                      {"expiry", 0}}});
    std::ofstream(path) << fixture.dump(2);
    return path;
}

const Transcript k_rows[] = {
    {.name = "ImageListTableHasNoForgedRow",
     .args = {"image-list"},
     .out = "Listing images...\n\n"
            "REPOSITORY                                 TAG                       DIGEST         NAMESPACE   "
            "CREATED        SIZE     SECURITY STATUS   \n"
            "{host}/mara-apps/plain                  1                         bbbbbbbbbbbb   mara-apps   "
            "1 minute ago   1.0 kB   1 Issue   \n"
            "{host}/mara-apps/web^[[2J^M^JFAKE ROW   1^[]52;c;cm0gLXJmIH4K^G   aaaaaaaaaaaa   mara-apps   "
            "1 minute ago   1.0 kB   1 Issue   \n"
            "\nOK\n"},
    {.name = "FormatValuesAreInert",
     .args = {"image-list", "--format", "{{.Repository}} {{.Tag}}"},
     .out = "{host}/mara-apps/plain 1\n"
            "{host}/mara-apps/web^[[2J^M^JFAKE ROW 1^[]52;c;cm0gLXJmIH4K^G\n"},
    {.name = "TokenListFormatValues",
     .args = {"token-list", "--format", "{{.ID}} {{.Description}}"},
     .out = "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10 ci^[]52;c;cm0gLXJmIH4K^G^JFAKE\n"},
    {.name = "MessageOfTheDay",
     .args = {"api"},
     .out = "{*}\nRegistry API endpoint   {api}/api   \n\nMaintenance^[[2J tonight^MFORGED\nline two ^[]52;c;cm0gLXJmIH4K^G \\u009b31m\n\nOK\n"},
    {.name = "ServerErrorMessageAndIncidentID",
     .args = {"namespace-list"},
     .faults = {respond("GET", "/api/v1/namespaces", 500,
                        R"({"code":"XYZ1","message":"boom\u001b[2J\rOK\u009b","request-id":"r\u001b]52;c;eA==\u0007"})")},
     .status = 1,
     .out = "Listing namespaces...\n\nFAILED\nXYZ1: boom^[[2J^MOK\\u009b\n\n"},
    {.name = "IncidentID",
     .args = {"namespace-list"},
     .faults = {respond("GET", "/api/v1/namespaces", 500,
                        R"({"code":"CRG0001E","message":"m","request-id":"r\u001b]52;c;eA==\u0007\nFAKE"})")},
     .status = 1,
     .out = "Listing namespaces...\n\nFAILED\nAn internal server error occurred. Try again later. \n"
            "Incident ID:  r^[]52;c;eA==^G^JFAKE\n\n"},
    {.name = "VulnerabilityReport",
     .args = {"va", "--extended", "mara-apps/plain:1"},
     .out = "Checking security issues for 'mara-apps/plain:1'...\n\n"
            "Image 'mara-apps/plain:1' was last scanned on {*}\n"
            "The scan results show that 1 ISSUE was found for the image.\n\n"
            "Vulnerable Packages Found\n=========================\n\n"
            "CVE-1^[[2J\n\n"
            "   Policy Status\n   Active\n\n"
            "   Summary\n   s^[]52;c;cm0gLXJmIH4K^G\n\n"
            "   Vendor Security Notice IDs   Official Notice   \n"
            "   N^M^JFAKE                    n   \n\n"
            "   Affected Packages   Policy Status   How to Resolve   Security Notice   \n"
            "   pkg\\u009b31m        Active          fix^Mnow         N^M^JFAKE   \n\n\n\nOK\n"},
};

class HostileTextE2E : public TranscriptTest<HostileTextE2E> {
public:
    static SandboxOptions sandbox_options(const TempHome& dir) {
        SandboxOptions options;
        options.fixture = write_hostile_fixture(dir.Path() + "/hostile-fixture.json");
        return options;
    }
};

// No C0 control but LF and tab and no DEL in `out`; with `c1_too`, no C1 control
// either (the fixture's texts are otherwise ASCII).
void expect_only_inert_text(const std::string& out, bool c1_too = true) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        EXPECT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f && (!c1_too || c != 0xc2)))
            << "byte " << int(c) << " at " << i;
    }
}

TEST_P(HostileTextE2E, Transcript) {
    runner().run(GetParam());
    expect_only_inert_text(runner().last().out);
}

// JSON output escapes the C0 controls as JSON does (\u001b), and C1 controls
// and format characters too (\u009b, \u202e): the same values, but nothing a
// terminal acts on.
TEST(HostileTextJson, KeepsItsEscapes) {
    TempHome dir;
    SandboxOptions options;
    options.fixture = write_hostile_fixture(dir.Path() + "/hostile-fixture.json");
    Sandbox sandbox(options);
    TempHome home;
    RunOptions run;
    run.env = sandbox.write_home(home.Path());

    RunResult report = RunPlugin(home, {"va", "-o", "json", "mara-apps/plain:1"}, run);
    EXPECT_EQ(report.status, 0) << report.out;
    EXPECT_NE(report.out.find(R"("CVE-1\u001b[2J")"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find(R"("N\r\nFAKE")"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find(R"("pkg\u009b31m")"), std::string::npos) << report.out;
    expect_only_inert_text(report.out);

    RunResult inspect = RunPlugin(home, {"image-inspect", sandbox.image_host() + "/mara-apps/plain:1"}, run);
    EXPECT_EQ(inspect.status, 0) << inspect.out;
    EXPECT_NE(inspect.out.find(R"("l\u001b[2J")"), std::string::npos) << inspect.out;
    EXPECT_NE(inspect.out.find(R"("a\u202eb")"), std::string::npos) << inspect.out;
    expect_only_inert_text(inspect.out);
}

INSTANTIATE_TEST_SUITE_P(HostileFixture, HostileTextE2E, ::testing::ValuesIn(k_rows), TranscriptParamName());

}  // namespace
}  // namespace cr::test
