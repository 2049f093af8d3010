/*
 * Runs the registry token commands against a `RegistryHarness` and checks exit status, exact text
 * and the API calls recorded, and tests `deriveTokID` directly. A test first sets the harness's
 * prepared answers, then `run` parses the arguments against a flag table, executes the command and
 * gathers the results. Output collects in the harness, so a test that runs a command twice on one
 * harness calls `ClearOutput` in between; the others build a new harness for each case.
 */
#include <cr/commands/tokens/tokens.hpp>

#include <gtest/gtest.h>

#include <cr/commands/testing/command_harness.hpp>

namespace cr::cmd {
namespace {

using testing::FixedNow;
using testing::k_now_seconds;
using testing::parse;
using testing::RegistryHarness;
using lib::cli::FlagKind;

const std::vector<lib::cli::Flag> k_list_flags = {{"format", FlagKind::Value, ""}};
// An entry such as "quiet, q" declares a long and a short name for one flag; the tests use both
// spellings, `-q` and `--quiet`.
const std::vector<lib::cli::Flag> k_add_flags = {{"description", FlagKind::Value, ""},
                                                 {"non-expiring", FlagKind::Switch, ""},
                                                 {"readwrite", FlagKind::Switch, ""},
                                                 {"quiet, q", FlagKind::Switch, ""}};
const std::vector<lib::cli::Flag> k_get_flags = {{"quiet, q", FlagKind::Switch, ""}};

// Claims {"jti":"tok-1"}.
const std::string k_token = "eyJhbGciOiJIUzI1NiJ9.eyJqdGkiOiJ0b2stMSJ9.c2ln";

struct Run {
    int status;
    std::string out;
    std::vector<std::string> calls;
};

// `Command::Run` returns nothing, so the exit status comes from `h.run`, which gets the
// construction and the run of the command as one callback. `Tokens` has its own branch because its
// clock defaults to the system clock: without `FixedNow` the relative expiry texts would drift
// away from `k_now_seconds`.
template <typename Command>
Run run(RegistryHarness& h, const char* name, const std::vector<lib::cli::Flag>& flags,
        const std::vector<std::string>& args) {
    int status = h.run([&] {
        if constexpr (std::is_same_v<Command, Tokens>) {
            Tokens(h.ui, *h.context, h.api, FixedNow).Run(parse(name, flags, args));
        } else {
            Command(h.ui, *h.context, h.api).Run(parse(name, flags, args));
        }
    });
    // Output and calls are read only after `h.run` has returned. The calls are copied, so a later
    // run on the same harness leaves this result alone.
    return {status, h.output(), h.api.calls};
}

svc::TokenDoc doc(std::string id, std::int64_t expiry, bool read_only, std::string description) {
    svc::TokenDoc d;
    d.ID = std::move(id);
    d.Expiry = expiry;
    d.ReadOnly = read_only;
    // The description travels in `SecondaryOwner`: `token-list` shows this field under
    // DESCRIPTION, and `token-add` sends its `--description` as the secondary owner.
    d.SecondaryOwner = std::move(description);
    return d;
}

TEST(DeriveTokID, ClaimsAndFailures) {
    EXPECT_EQ(deriveTokID(k_token).id, "tok-1");
    EXPECT_EQ(deriveTokID(k_token).error, "");
    // Minus and underscore belong to the alphabet; the signature is ignored.
    EXPECT_EQ(deriveTokID("x.eyJqdGkiOiJpZD4_fiIsIngiOiLDv8O-Pz4ifQ.").id, "id>?~");
    // No jti: an empty identifier, not an error.
    auto no_jti = deriveTokID("a.e30.b");
    EXPECT_EQ(no_jti.id, "");
    EXPECT_EQ(no_jti.error, "");

    // The byte offsets count from zero within the middle section, not the whole token: the padding
    // sign is its byte 15 and the plus sign its byte 4. Five characters fail because one is left
    // over after a group of four, and its six bits cannot fill a byte. A `jti` that is not a
    // string is an error, while a missing one is not.
    struct Case {
        std::string token;
        std::string error_prefix;
    } cases[] = {
        {"a.b", "JWT did not have 3 sections"},
        {"a.b.c.d", "JWT did not have 3 sections"},
        {"", "JWT did not have 3 sections"},
        {"a.eyJqdGkiOiJhIn0=.c", "Could not decode the JWT claims, error: illegal base64 data at input byte 15"},
        {"a.eyJq+GkiOiJhIn0.c", "Could not decode the JWT claims, error: illegal base64 data at input byte 4"},
        {"a.eyJqd.c", "Could not decode the JWT claims, error: illegal base64 data"},
        {"a.bm90IGpzb24.c", "Could not unmarshal the JWT claims. error: "},
        {"a.eyJqdGkiOjV9.c", "Could not unmarshal the JWT claims. error: "},  // {"jti":5}
    };
    for (const auto& c : cases) {
        auto derived = deriveTokID(c.token);
        EXPECT_TRUE(derived.error.starts_with(c.error_prefix)) << c.token << " -> " << derived.error;
        EXPECT_EQ(derived.id, "") << c.token;
    }
}

TEST(TokenList, TableWithExpiries) {
    RegistryHarness h;
    // Partial units are cut off, not rounded: 86400 - 5 = 86395 seconds is just under 24 hours and
    // reads "23 hours from now", and 3 days 4 hours ago reads "3 days ago". Zero and negative
    // expiries both print as 0, not as a time in the past.
    h.api.tokens->Tokens = {
        doc("id-1", 0, true, "ci pipeline"),
        doc("id-2", k_now_seconds + 86400 - 5, false, ""),
        doc("id-3", k_now_seconds - 3 * 86400 - 4 * 3600, true, "old"),
        doc("id-4", -5, false, "negative"),
    };
    auto r = run<Tokens>(h, "token-list", k_list_flags, {});
    EXPECT_EQ(r.status, 0);
    // Cells are padded to the widest one in their column plus three blanks, except in the last
    // column, where three blanks follow the text directly. The empty description of id-2 therefore
    // leaves six blanks after its expiry.
    EXPECT_EQ(r.out,
              "Getting registry tokens for account 'Acme'...\n"
              "\n"
              "TOKEN ID   READONLY   EXPIRY              DESCRIPTION   \n"
              "id-1       true       0                   ci pipeline   \n"
              "id-2       false      23 hours from now      \n"
              "id-3       true       3 days ago          old   \n"
              "id-4       false      0                   negative   \n"
              "\n"
              "OK\n");
}

TEST(TokenList, FormatEscapesForHtml) {
    RegistryHarness h;
    h.api.tokens->Tokens = {doc("id-1", 0, true, "a<b & \"c\" 'd' +e"), doc("id-2", 7, false, "")};
    auto ids = run<Tokens>(h, "token-list", k_list_flags, {"--format", "{{.ID}}"});
    EXPECT_EQ(ids.status, 0);
    EXPECT_EQ(ids.out, "id-1\nid-2\n");

    h.ui.ClearOutput();
    auto described = run<Tokens>(h, "token-list", k_list_flags,
                                 {"--format", "{{.Description}}|{{.Expiry}}|{{.ReadOnly}}\\n"});
    // The backslash and n typed in the template stay two literal characters; the real line break
    // after each token comes from the command. Expiry is the raw number here, not the relative
    // text of the table.
    EXPECT_EQ(described.out, "a&lt;b &amp; &#34;c&#34; &#39;d&#39; &#43;e|0|true\\n\n|7|false\\n\n");

    // Only the first token is printed when the second fails.
    h.ui.ClearOutput();
    // The unknown field sits in the branch taken only for tokens that are not read-only, so id-1
    // prints and id-2 fails: fields are looked up during execution, not when the template is
    // parsed.
    auto failing = run<Tokens>(h, "token-list", k_list_flags, {"--format", "{{if .ReadOnly}}{{.ID}}{{else}}{{.Nope}}{{end}}"});
    EXPECT_EQ(failing.status, 1);
    EXPECT_TRUE(failing.out.starts_with("id-1\nFAILED\nUnable to format an element with the --format string "))
        << failing.out;
    // The type name in the message is the one `cr_describe` registers for `TokenListType`.
    EXPECT_NE(failing.out.find("can't evaluate field Nope in type commands.TokenListType"), std::string::npos)
        << failing.out;

    h.ui.ClearOutput();
    auto unparsable = run<Tokens>(h, "token-list", k_list_flags, {"--format", "{{.ID"});
    EXPECT_EQ(unparsable.status, 1);
    EXPECT_TRUE(unparsable.out.starts_with("FAILED\nUnable to parse '{{.ID' as a valid --format string. Parsing failed "
                                           "with the following error: 'template: TokenListTemplate:1: unclosed action'"))
        << unparsable.out;
}

TEST(TokenList, NoTokensWithFormatPrintsNothing) {
    RegistryHarness h;
    // With no token to execute the template on, the unknown field is never looked up and the run
    // succeeds.
    auto r = run<Tokens>(h, "token-list", k_list_flags, {"--format", "{{.Nope}}"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(TokenAdd, TableQuietAndDescriptionLimit) {
    {
        RegistryHarness h;
        h.api.add_token->Token = k_token;
        auto r = run<TokenAdd>(h, "token-add", k_add_flags,
                               {"--description", std::string(200, 'd'), "--non-expiring", "--readwrite"});
        EXPECT_EQ(r.status, 0);
        // Exactly 200 characters still pass; the case with 201 below is refused before any call is
        // made.
        EXPECT_EQ(r.calls, std::vector<std::string>{"AddToken permanent=1 write=1 secondary=" + std::string(200, 'd')});
        EXPECT_EQ(r.out,
                  "Requesting a registry token...\n"
                  "                      \n"
                  "Token identifier   tok-1   \n"
                  "Token              " + k_token + "   \n"
                  "\n"
                  "OK\n");
    }
    {
        RegistryHarness h;
        h.api.add_token->Token = k_token;
        auto r = run<TokenAdd>(h, "token-add", k_add_flags, {"-q"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.calls, std::vector<std::string>{"AddToken permanent=0 write=0 secondary="});
        EXPECT_EQ(r.out, k_token + "\n");
    }
    {
        RegistryHarness h;
        auto r = run<TokenAdd>(h, "token-add", k_add_flags, {"--description", std::string(201, 'd')});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(r.out,
                  "The token description is too long. Token descriptions must be less than 200 characters long.\n"
                  "Try again with a shorter token description.\n\n");
    }
}

TEST(TokenAdd, UnderivableIdentifierAndServerError) {
    {
        RegistryHarness h;
        // Two sections are too few for `deriveTokID`. The failure comes after the token was
        // requested, hence one recorded call, and the output shows a general server error without
        // the reason.
        h.api.add_token->Token = "only.two";
        auto r = run<TokenAdd>(h, "token-add", k_add_flags, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.out,
                  "Requesting a registry token...\nFAILED\nAn internal server error occurred. Try again later.\n\n\n");
    }
    {
        RegistryHarness h;
        h.api.add_token = testing::Failing({"quota exceeded"});
        auto r = run<TokenAdd>(h, "token-add", k_add_flags, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Requesting a registry token...\nFAILED\nquota exceeded\n\n");
    }
    {
        RegistryHarness h;
        auto r = run<TokenAdd>(h, "token-add", k_add_flags, {"extra"});
        // The usage check precedes the "Requesting" line, so that line is absent here.
        EXPECT_EQ(r.out, "FAILED\nIncorrect Usage\n\nHELP OF token-add\n\n");
    }
}

TEST(TokenGet, TableQuietAndUsage) {
    {
        RegistryHarness h;
        // `token-get` prints the identifier it was given instead of deriving one, so a token that
        // `token-add` could not take apart is still shown.
        h.api.retrieve_token->Token = "not-a-jwt";
        auto r = run<TokenGet>(h, "token-get", k_get_flags, {"id-9"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.calls, std::vector<std::string>{"RetrieveToken id-9"});
        EXPECT_EQ(r.out,
                  "Retrieving registry token with unique identifier 'id-9'...\n"
                  "                      \n"
                  "Token identifier   id-9   \n"
                  "Token              not-a-jwt   \n"
                  "\n"
                  "OK\n");
    }
    {
        RegistryHarness h;
        h.api.retrieve_token->Token = "tok";
        // The flag is recognised after the positional argument too.
        auto r = run<TokenGet>(h, "token-get", k_get_flags, {"id-9", "--quiet"});
        EXPECT_EQ(r.out, "tok\n");
    }
    {
        RegistryHarness h;
        auto r = run<TokenGet>(h, "token-get", k_get_flags, {"a", "b"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(r.out, "FAILED\nIncorrect Usage\n\nHELP OF token-get\n\n");
    }
}

TEST(TokenRm, PartialFailure) {
    RegistryHarness h;
    // Only "a" is set to fail. The command must go on to "b" and still end with status 1.
    h.api.revoke["a"] = testing::Failing({"The token was not found.", "second line"});
    auto r = run<TokenRm>(h, "token-rm", {}, {"a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"RevokeToken a", "RevokeToken b"}));
    // After a partial failure a blank line stands where OK would be, even though the last removal
    // succeeded.
    EXPECT_EQ(r.out,
              "Removing registry token 'a'...\n\n"
              "FAILED\nThe token was not found.\nsecond line\n"
              "Removing registry token 'b'...\n\n"
              "Successfully removed registry token.\n\n"
              "\n");

    RegistryHarness ok;
    auto all = run<TokenRm>(ok, "token-rm", {}, {"a"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out, "Removing registry token 'a'...\n\nSuccessfully removed registry token.\n\nOK\n");

    // At least one token must be named; an empty argument list is a failure, not a run with
    // nothing to do.
    RegistryHarness none;
    EXPECT_EQ(run<TokenRm>(none, "token-rm", {}, {}).status, 1);
}

}  // namespace
}  // namespace cr::cmd
