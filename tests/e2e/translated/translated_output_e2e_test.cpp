// image-list, token-list and va in every translated locale, against cr-sandbox over a small
// fixture that shows each text the commands build in code: ages in the past and the future,
// read-only true and false, a vulnerability fixed in several packages (the "Upgrade N packages"
// advice and the "... and N more." list) and a scan date. English must show these texts as it
// always has; no translated run may show an English word of them.
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_exe.hpp"
#include "support/sandbox.hpp"

namespace cr::test {
namespace {

constexpr const char* k_image = "mara-apps/storefront:1.4.2";

// The default fixture with the first account's images and tokens replaced.
std::string write_fixture(const std::string& path) {
    std::ifstream in(std::string(CR_SOURCE_DIR) + "/emulator/fixtures/default.json");
    nlohmann::json fixture = nlohmann::json::parse(in);
    nlohmann::json& account = fixture["accounts"][0];
    account["exemptions"] = nlohmann::json::array();
    const auto package = [](const std::string& name) {
        return nlohmann::json{{"package_name", name}, {"installed_version", "1"}, {"fix_version", "2"},
                              {"description", "-"}, {"corrective_action", "-"}};
    };
    nlohmann::json report = {
        {"status", "FAIL"},
        {"scan_time", 1766042242},
        {"vulnerabilities",
         {{{"cve_id", "CVE-2026-0001"},
           {"summary", "-"},
           {"security_notices",
            {{{"notice_id", "DSA-0001-1"},
              {"notice", "-"},
              {"summary", "-"},
              {"vulnerable_packages",
               {package("pkg-a"), package("pkg-b"), package("pkg-c"), package("pkg-d"), package("pkg-e")}}}}}},
          {{"cve_id", "CVE-2026-0002"},
           {"summary", "-"},
           {"security_notices",
            {{{"notice_id", "DSA-0002-1"},
              {"notice", "-"},
              {"summary", "-"},
              {"vulnerable_packages", {package("pkg-f"), package("pkg-g")}}}}}}}},
        {"configuration_issues", nlohmann::json::array()},
    };
    nlohmann::json images = nlohmann::json::array();
    int n = 0;
    // Seconds to a year and more in the past, and one created in the future (a skewed clock).
    for (long long age : {30LL, 5400LL, 259200LL, 1814400LL, 5184000LL, 40000000LL, -10000LL}) {
        nlohmann::json image = {{"namespace", "mara-apps"},
                                {"repository", "storefront"},
                                {"tags", {n == 0 ? std::string("1.4.2") : "t" + std::to_string(n)}},
                                {"digest", "sha256:" + std::string(63, 'a') + std::to_string(n)},
                                {"size", 1000},
                                {"age_seconds", age}};
        if (n == 0) {
            image["report"] = report;
        }
        images.push_back(image);
        ++n;
    }
    account["images"] = images;
    // Expiries in 2100, 2030 and 2001.
    account["tokens"] = {
        {{"id", "token-ro"}, {"description", "-"}, {"readonly", true}, {"expiry", 4102444800}},
        {{"id", "token-rw"}, {"description", "-"}, {"readonly", false}, {"expiry", 1893456000}},
        {{"id", "token-old"}, {"description", "-"}, {"readonly", false}, {"expiry", 1000000000}},
    };
    std::ofstream(path) << fixture.dump();
    return path;
}

class TranslatedOutput : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        s_fixture_home = std::make_unique<TempHome>();
        SandboxOptions options;
        options.fixture = write_fixture(s_fixture_home->Path() + "/fixture.json");
        s_sandbox = std::make_unique<Sandbox>(options);
    }
    static void TearDownTestSuite() {
        s_sandbox.reset();
        s_fixture_home.reset();
    }

    // Standard output of the three commands in `locale`, each ending with status 0.
    static std::string run_all(const std::string& locale) {
        TempHome home;
        HomeOptions home_options;
        home_options.locale = locale;
        RunOptions run;
        run.env = s_sandbox->write_home(home.Path(), home_options);
        run.home = home.Path();
        std::string out;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"image-list"}, {"token-list"}, {"va", k_image}}) {
            RunResult result = RunPlugin(args, run);
            EXPECT_EQ(result.status, 0) << args[0] << "\n" << result.out << result.err;
            out += result.out;
        }
        return out;
    }

    static std::unique_ptr<TempHome> s_fixture_home;
    static std::unique_ptr<Sandbox> s_sandbox;
};

std::unique_ptr<TempHome> TranslatedOutput::s_fixture_home;
std::unique_ptr<Sandbox> TranslatedOutput::s_sandbox;

// The English words of the texts built in code, and of the classic date form ("packages" is left
// out: French says it too).
const std::regex k_english_word(
    R"(\b(now|seconds?|minutes?|hours?|days?|weeks?|months?|years?|ago|while|true|false|Upgrade|)"
    R"(Re-run|more|Sun|Mon|Tue|Wed|Thu|Fri|Sat|Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\b)");

TEST_F(TranslatedOutput, EnglishShowsTheTextsBuiltInCode) {
    const std::string out = run_all("en_US");
    for (const char* text : {"seconds ago", "1 hour ago", "3 days ago", "3 weeks ago", "2 months ago",
                             "1 year ago", "2 hours from now", "true ", "false ", "a long while from now",
                             "years from now", "years ago",
                             "pkg-a, pkg-b, pkg-c and 2 more.",
                             "Upgrade 5 packages. Re-run command with --extended to view.",
                             "Upgrade 2 packages. Re-run command with --extended to view.",
                             "Thu Dec 18 07:17:22 UTC 2025"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text << " in:\n" << out;
    }
}

TEST_P(TranslatedOutput, ShowsNoEnglishWordBuiltInCode) {
    const std::string out = run_all(GetParam());
    std::smatch found;
    EXPECT_FALSE(std::regex_search(out, found, k_english_word)) << "'" << found.str() << "' in:\n" << out;
    // The package list and the scan date are still there, in the locale's words and form.
    EXPECT_NE(out.find("pkg-a, pkg-b, pkg-c"), std::string::npos) << out;
    EXPECT_NE(out.find("2025"), std::string::npos) << out;
    EXPECT_NE(out.find("07:17:22 UTC"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Locales, TranslatedOutput,
                         ::testing::Values("de_DE", "es_ES", "fr_FR", "it_IT", "ja_JA", "ja_JP", "ko_KR",
                                           "pt_BR", "zh_Hans", "zh_Hant"));

}  // namespace
}  // namespace cr::test
