/*
 * Checks the image list at two levels. Some tests call the status, row-building and sorting
 * functions directly; the others run the whole command through runImageList against a harness
 * whose registry returns prepared images and records the requests made. Those runs are judged by
 * exit status, exact printed text and recorded calls. Output and calls pile up in a harness, so a
 * test that runs the command twice on one harness clears whichever of them it compares next.
 */
#include <cr/commands/images/images.hpp>

#include <gtest/gtest.h>

#include <cr/commands/testing/command_harness.hpp>
#include <cr/framework/terminal/color.hpp>

namespace cr::cmd {
namespace {

using testing::FixedNow;
using testing::k_now_seconds;
using testing::parse;
using testing::RegistryHarness;

// The five flags Run reads. "quiet, q" declares a long and a short name, which is why the tests
// can pass -q.
const std::vector<lib::cli::Flag> k_flags = {
    {"format", lib::cli::FlagKind::Value, ""},   {"quiet, q", lib::cli::FlagKind::Switch, ""},
    {"restrict", lib::cli::FlagKind::Value, ""}, {"no-trunc", lib::cli::FlagKind::Switch, ""},
    {"include-ostrel", lib::cli::FlagKind::Switch, ""},
};

// Has 64 hex digits after the prefix; the shortened form in the expected outputs is the first
// twelve, "0123456789ab".
const std::string k_digest_a = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a server record. The exempted count is not a parameter and keeps its default; an empty
// map makes an image without tags, which gives no row.
svc::ListedImage image(std::map<std::string, std::vector<std::string>> digest_tags, std::int64_t created,
                          std::int64_t size, std::string vulnerable, std::int64_t issues) {
    svc::ListedImage img;
    img.DigestTags = std::move(digest_tags);
    img.Created = created;
    img.Size = size;
    img.Vulnerable = std::move(vulnerable);
    img.IssueCount = issues;
    return img;
}

// What one run left behind: exit status, printed text and the registry requests in order.
struct Run {
    int status;
    std::string out;
    std::vector<std::string> calls;
};

// Runs the command with a fixed clock, so ages are predictable, and a probe that returns
// `stage_or_global` instead of looking at the context. A failure inside h.run comes back as a
// status, so the output and calls can still be collected afterwards.
Run runImageList(RegistryHarness& h, const std::vector<std::string>& args, bool stage_or_global = false) {
    int status = h.run([&] {
        ImageList cmd(h.ui, *h.context, h.api, FixedNow, [=](fw::PluginContext&) { return stage_or_global; });
        cmd.Run(parse("image-list", k_flags, args));
    });
    return {status, h.output(), h.api.calls};
}

// `raw` is the untranslated word and `cell` the table text made from it. They differ in one case,
// "false" with 2 issues: the word follows the flag, the cell follows the count.
TEST(SecurityStatusWords, RawAndTableCell) {
    struct Case {
        const char* vulnerable;
        std::int64_t n;
        const char* raw;
        const char* cell;
    } cases[] = {
        {"true", 3, "3 Issues", "3 Issues"},       {"true", 1, "1 Issue", "1 Issue"},
        {"false", 2, "No Issues", "2 Issues"},
        {"false", 0, "No Issues", "No Issues"},    {"Unsupported OS", 2, "2 Issues", "2 Issues"},
        {"Unsupported OS", 1, "1 Issue", "1 Issue"}, {"Unsupported OS", 0, "No Issues", "No Issues"},
        {"", 5, "Scanning...", "Scanning..."},     {"TRUE", 5, "Scanning...", "Scanning..."},
        // Fail closed: a vulnerable image never shows "No Issues", whatever its
        // count; a negative count is invalid and proves nothing.
        {"true", 0, "1 Issue", "1 Issue"},         {"true", -4, "1 Issue", "1 Issue"},
        {"Unsupported OS", -1, "1 Issue", "1 Issue"}, {"false", -1, "No Issues", "No Issues"},
    };
    for (const auto& c : cases) {
        // The raw word is fed into the second function, as the command does through a row, so the
        // pair is tested together and not just each half.
        const std::string raw = outputRawSecurityStatus(c.vulnerable, c.n);
        EXPECT_EQ(raw, c.raw) << c.vulnerable << " " << c.n;
        // Colour codes are stripped here because the loop checks words only; the colours have
        // their own checks below.
        EXPECT_EQ(fw::terminal::Decolorize(outputTranslatedColouredSecurityStatus({raw, c.n, 0})), c.cell)
            << c.vulnerable << " " << c.n;
    }
    // Colours are forced on for the rest of the test; without them the three expectations could
    // not tell a warning from a failure or a success.
    fw::terminal::ScopedColors on(true);
    EXPECT_EQ(outputTranslatedColouredSecurityStatus({"Scanning...", 0, 0}), fw::terminal::WarningColor("Scanning..."));
    EXPECT_EQ(outputTranslatedColouredSecurityStatus({"2 Issues", 2, 0}), fw::terminal::FailureColor("2 Issues"));
    EXPECT_EQ(outputTranslatedColouredSecurityStatus({"No Issues", 0, 0}), fw::terminal::SuccessColor("No Issues"));
}

TEST(BuildImageList, FlattensDigestsAndNames) {
    // Three names give three rows, and the second image, having no digests, adds none. The blanks
    // around " host/ns/app:1 " and " true " must be trimmed: untrimmed, " true " would match no
    // known value and give "Scanning..." in place of "4 Issues".
    auto built = buildImageList(
        {image({{k_digest_a, {" host/ns/app:1 ", "host/ns/app:2"}}, {"sha256:short", {"app:x"}}}, 10, 20, " true ", 4),
         image({}, 0, 0, "false", 0)},
        false);
    ASSERT_FALSE(built.error);
    // An ASSERT, since the indexing below would read past the end if rows were missing.
    ASSERT_EQ(built.rows.size(), 3u);
    // Map keys come in key order: the full digest sorts before "sha256:short".
    EXPECT_EQ(built.rows[0].Repository, "host/ns/app");
    EXPECT_EQ(built.rows[0].Tag, "1");
    EXPECT_EQ(built.rows[0].Digest, "0123456789ab");
    EXPECT_EQ(built.rows[0].Namespace, "ns");
    EXPECT_EQ(built.rows[0].SecurityStatus.Status, "4 Issues");
    EXPECT_EQ(built.rows[1].Tag, "2");
    EXPECT_EQ(built.rows[2].Repository, "app");
    EXPECT_EQ(built.rows[2].Namespace, "");
    EXPECT_EQ(built.rows[2].Digest, "short");

    // With truncation off the digest keeps its prefix and full length. "a/b" has a single slash,
    // hence no namespace.
    auto full = buildImageList({image({{k_digest_a, {"a/b:c"}}}, 0, 0, "", 0)}, true);
    EXPECT_EQ(full.rows.at(0).Digest, k_digest_a);
    EXPECT_EQ(full.rows.at(0).Namespace, "");

    // The tag follows the last ':' after the last '/': a registry port stays in the repository.
    struct Split {
        const char* name;
        const char* repository;
        const char* tag;
        const char* ns;
    };
    for (const Split& c : {Split{"127.0.0.1:5000/ns/app:1.0", "127.0.0.1:5000/ns/app", "1.0", "ns"},
                           Split{"host:5000/app:latest", "host:5000/app", "latest", ""},
                           Split{"host/ns/a/b:2", "host/ns/a/b", "2", "ns"}}) {
        auto listed = buildImageList({image({{k_digest_a, {c.name}}}, 0, 0, "", 0)}, false);
        ASSERT_EQ(listed.error, std::nullopt) << c.name;
        ASSERT_EQ(listed.rows.size(), 1u);
        EXPECT_EQ(listed.rows[0].Repository, c.repository);
        EXPECT_EQ(listed.rows[0].Tag, c.tag);
        EXPECT_EQ(listed.rows[0].Namespace, c.ns);
    }
    // A name without a tag fails the whole list.
    for (const char* bad : {"host/ns/app", "host:5000/ns/app", "app"}) {
        // The good name comes first, so a row exists by the time the bad one fails; the empty
        // result proves that it was cleared. In "host:5000/ns/app" the only colon belongs to the
        // port.
        auto failed = buildImageList({image({{k_digest_a, {"ok/x:1", bad}}}, 0, 0, "", 0)}, false);
        EXPECT_EQ(failed.error, std::optional<std::string>("An internal server error occurred.")) << bad;
        EXPECT_TRUE(failed.rows.empty());
    }
}

TEST(ImagesSlice, SortsByRepositoryThenTagBytewise) {
    ImagesSlice rows;
    for (const char* name : {"alpha:1", "app/b:1", "Zeta:1", "app-a:latest", "alpha:0", "alpha:10"}) {
        std::string_view n(name);
        // These names hold a single ':', so the first one found separates the tag.
        auto colon = n.find(':');
        ImageListItem row;
        row.Repository = std::string(n.substr(0, colon));
        row.Tag = std::string(n.substr(colon + 1));
        rows.push_back(row);
    }
    SortImagesSlice(rows);
    std::vector<std::string> order;
    for (const auto& r : rows) {
        order.push_back(r.Repository + ":" + r.Tag);
    }
    // Byte order puts 'Z' (0x5A) before 'a' (0x61) and '-' (0x2D) before '/' (0x2F), so "app-a"
    // precedes "app/b". Tags compare as text: "1" is a prefix of "10" and comes first.
    EXPECT_EQ(order, (std::vector<std::string>{"Zeta:1", "alpha:0", "alpha:1", "alpha:10", "app-a:latest",
                                               "app/b:1"}));
}

// Gives each test a fresh harness with the same three images, so a test may replace them without
// affecting others.
class ImageListRun : public ::testing::Test {
protected:
    void SetUp() override {
        // "latest" is listed before "1.0", so an output with "1.0" first shows that the rows were
        // sorted. The last image has no tags and must not appear in any form.
        h.api.images = std::vector<svc::ListedImage>{
            image({{k_digest_a, {"reg.example/ns1/web:latest", "reg.example/ns1/web:1.0"}}}, k_now_seconds - 3 * 86400,
                  12345678, "true", 3),
            image({{"sha256:feed", {"reg.example/ns2/api:v2"}}}, k_now_seconds - 45, 999, "false", 0),
            image({}, 0, 0, "", 0),
        };
    }
    RegistryHarness h;
};

TEST_F(ImageListRun, TableForm) {
    auto r = runImageList(h, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"ListImages ostrel=0 thirdparty=0 ns= repo="}));
    // 3 * 86400 seconds before the fixed time reads "3 days ago", and 12345678 bytes read "12 MB"
    // in decimal units. Columns are padded to their widest cell plus three spaces; the last one
    // just gets the three spaces.
    EXPECT_EQ(r.out,
              "Listing images...\n"
              "\n"
              "REPOSITORY            TAG      DIGEST         NAMESPACE   CREATED          SIZE    SECURITY STATUS   \n"
              "reg.example/ns1/web   1.0      0123456789ab   ns1         3 days ago       12 MB   3 Issues   \n"
              "reg.example/ns1/web   latest   0123456789ab   ns1         3 days ago       12 MB   3 Issues   \n"
              "reg.example/ns2/api   v2       feed           ns2         45 seconds ago   999 B   No Issues   \n"
              "\n"
              "OK\n");
}

TEST_F(ImageListRun, QuietAndFormatForms) {
    auto quiet = runImageList(h, {"-q", "--no-trunc"});
    EXPECT_EQ(quiet.status, 0);
    // Neither the heading nor the closing OK appears, so the output can be fed to another command
    // line by line.
    EXPECT_EQ(quiet.out, "reg.example/ns1/web:1.0\nreg.example/ns1/web:latest\nreg.example/ns2/api:v2\n");

    h.ui.ClearOutput();
    auto formatted = runImageList(
        h, {"--no-trunc", "--format", "{{.Digest}} {{.SecurityStatus.Status}}{{if eq .Tag \"1.0\"}}\n{{end}}"});
    EXPECT_EQ(formatted.status, 0);
    // The template adds a newline for tag "1.0" only, yet each row ends with exactly one: the
    // writer supplies the missing ones and does not double the one present.
    EXPECT_EQ(formatted.out, k_digest_a + " 3 Issues\n" + k_digest_a + " 3 Issues\nsha256:feed No Issues\n");

    // A row whose template output is empty prints nothing.
    h.ui.ClearOutput();
    auto empty_rows = runImageList(h, {"--format", "{{if eq .Tag \"v2\"}}{{.Size}}{{end}}"});
    EXPECT_EQ(empty_rows.out, "999\n");
}

TEST_F(ImageListRun, ServerTextIsInertInEveryForm) {
    // Control bytes sit in a digest, a repository and a tag. Printed as they are, "\r\n" in the
    // second name would start a line that looks like a row of its own.
    h.api.images = std::vector<svc::ListedImage>{
        image({{"sha256:\x1b]52;c;cm0K\x07", {"reg.example/ns1/we\nb:1\x1b[2J"}},
               {"sha256:ok", {"reg.example/ns1/x\r\nFAKE:ROW"}}},
              k_now_seconds - 45, 999, "false", 0)};
    // --no-trunc keeps the whole digest, so its control bytes reach the cell too.
    auto table = runImageList(h, {"--no-trunc"});
    EXPECT_EQ(table.status, 0);
    // Control bytes appear in caret form: 0x0A as ^J, 0x0D as ^M, 0x1B as ^[ and 0x07 as ^G. Each
    // image name stays on one line, and the columns are sized by the longer visible text.
    EXPECT_EQ(table.out,
              "Listing images...\n"
              "\n"
              "REPOSITORY                  TAG      DIGEST                  NAMESPACE   CREATED          SIZE    "
              "SECURITY STATUS   \n"
              "reg.example/ns1/we^Jb       1^[[2J   sha256:^[]52;c;cm0K^G   ns1         45 seconds ago   999 B   "
              "No Issues   \n"
              "reg.example/ns1/x^M^JFAKE   ROW      sha256:ok               ns1         45 seconds ago   999 B   "
              "No Issues   \n"
              "\n"
              "OK\n");

    h.ui.ClearOutput();
    EXPECT_EQ(runImageList(h, {"-q"}).out, "reg.example/ns1/we^Jb:1^[[2J\nreg.example/ns1/x^M^JFAKE:ROW\n");

    // Values are made inert; the template's own line breaks stay.
    h.ui.ClearOutput();
    EXPECT_EQ(runImageList(h, {"--no-trunc", "--format", "{{.Repository}}|{{.Digest}}{{println}}"}).out,
              "reg.example/ns1/we^Jb|sha256:^[]52;c;cm0K^G\nreg.example/ns1/x^M^JFAKE|sha256:ok\n");
}

TEST_F(ImageListRun, TemplateErrors) {
    auto parse_error = runImageList(h, {"--format", "{{.Repository"});
    // The template fails to parse before any row is written, so FAILED is the first line.
    EXPECT_EQ(parse_error.status, 1);
    EXPECT_EQ(parse_error.out,
              "FAILED\n"
              "Unable to parse '{{.Repository' as a valid --format string. Parsing failed with the following error: "
              "'template: ImageListTemplate:1: unclosed action'.\n"
              "Correct the problem, and try the command again.\n\n\n");

    // The failing row's partial output is dropped; earlier rows stay printed.
    h.ui.ClearOutput();
    auto exec_error = runImageList(h, {"--format", "{{.Tag}}{{if eq .Tag \"latest\"}}{{.Nope}}{{end}}"});
    EXPECT_EQ(exec_error.status, 1);
    // Rows run in sorted order, so "1.0" is printed and "latest" fails at .Nope after its tag was
    // already rendered. Column 33 counts from zero: 8 characters for {{.Tag}}, 23 for the
    // condition and 2 for the opening braces. The type name comes from cr_describe.
    EXPECT_EQ(exec_error.out,
              "1.0\n"
              "FAILED\n"
              "Unable to format an element with the --format string '{{.Tag}}{{if eq .Tag \"latest\"}}{{.Nope}}{{end}}'. "
              "Formatting failed with the following error: 'template: ImageListTemplate:1:33: executing "
              "\"ImageListTemplate\" at <.Nope>: can't evaluate field Nope in type commands.ImageListItem'.\n"
              "Correct the problem, and try the command again.\n\n\n");
}

TEST_F(ImageListRun, RestrictAndConflictingFlags) {
    // The value is cut at its first '/': "ns/" leaves an empty repository, and "ns//a" keeps the
    // second slash in "/a".
    struct Case {
        const char* restrict;
        const char* call;
    } cases[] = {
        {"ns", "ListImages ostrel=0 thirdparty=0 ns=ns repo="},
        {"ns/", "ListImages ostrel=0 thirdparty=0 ns=ns repo="},
        {"ns/a/b", "ListImages ostrel=0 thirdparty=0 ns=ns repo=a/b"},
        {"ns//a", "ListImages ostrel=0 thirdparty=0 ns=ns repo=/a"},
    };
    for (const auto& c : cases) {
        // The recorder adds to its list, so without this the second case would see two calls.
        h.api.calls.clear();
        auto r = runImageList(h, {"-q", "--restrict", c.restrict});
        EXPECT_EQ(r.calls, std::vector<std::string>{c.call}) << c.restrict;
    }

    h.api.calls.clear();
    h.ui.ClearOutput();
    auto both = runImageList(h, {"-q", "--format", "{{.Tag}}"});
    EXPECT_EQ(both.status, 1);
    // The clash has to be found before the registry is asked.
    EXPECT_TRUE(both.calls.empty());
    EXPECT_EQ(both.out,
              "FAILED\nParameter 'quiet' cannot be used with parameter 'format'.\nChoose one of these options only.\n\n\n");
}

TEST(ImageListMessages, PublicImageAdvice) {
    // ostrel=1 is expected only where the scope and the flag are both true. The advice differs by
    // scope when there are no images; with images it appears only for a regional registry with the
    // flag set.
    struct Case {
        bool stage_or_global;
        bool include;
        bool has_images;
        const char* call;
        const char* advice;  // between "Listing images...\n\n" and the table
    } cases[] = {
        {false, false, false, "ListImages ostrel=0 thirdparty=0 ns= repo=",
         "You have no images in the namespaces for this account, or you are not authorized to view any namespaces for "
         "this account.\nPush an image, ensure that the IAM access policy for this account grants you Reader or "
         "Manager access to at least one namespace.\nTo see Ostrel-provided images, target the global registry using "
         "'vx cr region-set global' and then run 'vx cr image-list --include-ostrel'.\n\n"},
        {false, true, true, "ListImages ostrel=0 thirdparty=0 ns= repo=",
         "You cannot view Ostrel-provided images in a regional registry. Try again in the global registry. To switch, "
         "run 'vx cr region-set global'.\n\n"},
        {false, false, true, "ListImages ostrel=0 thirdparty=0 ns= repo=", ""},
        {true, false, false, "ListImages ostrel=0 thirdparty=0 ns= repo=",
         "You have no images in your Ostrel Cloud Container Registry. Run 'vx cr image-list --include-ostrel' to see "
         "Ostrel-provided images.\n\n"},
        {true, true, true, "ListImages ostrel=1 thirdparty=0 ns= repo=", ""},
    };
    for (const auto& c : cases) {
        RegistryHarness h;
        if (c.has_images) {
            // An image without tags counts as an image for the advice but makes no row. The table
            // is therefore headings alone in every case, and a single expected text fits all five.
            h.api.images = std::vector<svc::ListedImage>{image({}, 0, 0, "", 0)};
        }
        std::vector<std::string> args;
        if (c.include) {
            args.push_back("--include-ostrel");
        }
        auto r = runImageList(h, args, c.stage_or_global);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.calls, std::vector<std::string>{c.call});
        EXPECT_EQ(r.out, std::string("Listing images...\n\n") + c.advice +
                             "REPOSITORY   TAG   DIGEST   NAMESPACE   CREATED   SIZE   SECURITY STATUS   \n\nOK\n")
            << c.stage_or_global << c.include << c.has_images;
    }
}

TEST(ImageListFailures, UsageLoginServerAndBadNames) {
    {
        RegistryHarness h;
        // Takes no positional arguments, so one is enough to stop the run before any request.
        auto r = runImageList(h, {"extra"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "FAILED\nIncorrect Usage\n\nHELP OF image-list\n\n");
        EXPECT_TRUE(r.calls.empty());
    }
    {
        // Here the harness has no login. The run stops at the login check, before the "Listing
        // images..." heading.
        RegistryHarness h(false);
        auto r = runImageList(h, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "FAILED\nYou are not logged in to Ostrel Cloud.\nLog in by running the 'vx login' command.\n\n\n");
    }
    {
        RegistryHarness h;
        // Both server messages must be printed, each on its own line. -q leaves out the heading,
        // so the failure text stands alone.
        h.api.images = testing::Failing({"first error", "second error"});
        auto r = runImageList(h, {"-q"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "FAILED\nfirst error\nsecond error\n\n");
    }
    {
        RegistryHarness h;
        // The colon belongs to the port, so the name has no tag. The error arises while rows are
        // built, after the request, and so follows the heading.
        h.api.images = std::vector<svc::ListedImage>{image({{"d", {"host:5000/ns/app"}}}, 0, 0, "", 0)};
        auto r = runImageList(h, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Listing images...\n\nFAILED\nAn internal server error occurred.\n\n\n");
    }
}

}  // namespace
}  // namespace cr::cmd
