// Transcripts of the registry token commands (token-list, token-add, token-get,
// token-rm): the built plug-in run against cr-sandbox over its default fixture,
// one table row per scenario, the user's whole view compared.
#include <string>

#include <gtest/gtest.h>

#include "support/expected_texts.hpp"
#include "support/transcript.hpp"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace cr::test {
namespace {

// An answer of the token service carrying `token`.
Fault token_answer(const std::string& token) {
    // The raw strings supply the quotes around the token, so token_answer("a.b.c") yields the body
    // {"token":"a.b.c"}. The token is inserted without JSON escaping and must therefore contain no
    // quote or backslash; the dots, dashes, underscores and equals signs used below are harmless.
    // The status is 200, so when such a row fails, it is because the plug-in rejected the token's
    // content and not because of an HTTP error.
    return respond("POST", "/api/v1/tokens", 200, R"({"token":")" + token + R"("})");
}

// Expected when token-add gets a positional argument, since it takes options only. The spacing in
// the options list matters: descriptions start two spaces after the longest entry. "--description
// value" has 19 characters, so each entry is padded to 21, which gives "--quiet, -q" ten trailing
// spaces. A longer option would shift every line of the list.
const std::string k_usage_token_add = UsageFailure(
    "NAME:\n"
    "token-add - Create a registry token for Ostrel Cloud Container Registry. By default, tokens expire after 24 "
    "hours.\n\nUSAGE:\n   ostrelcloud cr token-add [--non-expiring] [--readwrite] [--description DESCRIPTION] "
    "[--quiet | -q]\n\nOPTIONS:\n"
    "   --non-expiring       Optional: Creates a token that does not expire.\n"
    "   --readwrite          Optional: Creates a token that allows write access to namespaces owned by your "
    "account.\n"
    "   --description value  Optional: Add a description to the token.\n"
    "   --quiet, -q          Optional: Reduces the output to display essential elements only.\n\n");
// Expected when token-get is given two identifiers, as it accepts exactly one. Here "--quiet, -q"
// is the longest entry of the list, so it is followed by just two spaces instead of the ten in the
// token-add text, and the two option lines cannot be shared as they stand.
const std::string k_usage_token_get = UsageFailure(
    "NAME:\n"
    "token-get - Retrieve a registry token from Ostrel Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud cr "
    "token-get [--quiet | -q] TOKEN ID\nTOKEN ID is the unique identifier of the token you are retrieving.\n\n"
    "OPTIONS:\n   --quiet, -q  Optional: Reduces the output to display essential elements only.\n\n");
// Expected when token-rm is run with no token at all. Two tokens are a valid call for this
// command, unlike for token-get, so the empty argument list is the count error tested here. It is
// refused before a request is sent.
const std::string k_usage_token_rm = UsageFailure(
    "NAME:\n"
    "token-rm - Remove one or more registry tokens from Ostrel Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud "
    "cr token-rm TOKEN [TOKEN...]\nTOKEN is the name of a token to delete.\n\n");

// The two-row table of token-add and token-get: blank headers, the first column
// as wide as "Token identifier".
std::string token_table(const std::string& id, const std::string& token) {
    // The 22 spaces are the header line: an empty first header padded to the 16 characters of
    // "Token identifier", its 3-space gap, then an empty second header with its own 3-space gap.
    // The last column is not padded to its widest value, so the header stays at 22 however long
    // the token is. An empty id leaves six spaces after the label. The text includes the closing
    // OK, so it fits successful runs without -q only. Either argument may be a {*} pattern where
    // the value differs between runs.
    return std::string(22, ' ') + "\nToken identifier   " + id + "   \nToken              " + token + "   \n\nOK\n";
}

// A 201-character description is refused locally with no request, while 200 characters pass that
// check and are refused by the server, hence the extra "Requesting" and FAILED lines. Tokens need
// three sections and unpadded URL-alphabet claims holding JSON; claims without an identifier still
// succeed, with an empty cell. With --format, a backslash-n stays literal, each result gets its
// own newline, and an element that formats to nothing prints no line: the check after TokenAdd
// shows two lines for four tokens. TokenRmPartial continues past the unknown token, yet exits with
// 1 and prints no OK.
const Transcript k_tokens[] = {
    {.name = "TokenList",
     .args = {"token-list"},
     .out = "Getting registry tokens for account 'Mara Lindqvist's Account'...\n\n"
            "TOKEN ID                               READONLY   EXPIRY             DESCRIPTION   \n"
            "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10   true       0                  ci pipeline   \n"
            "a9d2e4f1-5b3c-4e6d-8a7f-0c1b2d3e4f50   false      {*} from now   deploy bot   \n"
            "0e8c7b6a-5d4f-4a3b-9c2d-1e0f9a8b7c6d   true       0                  legacy mirror   \n"
            "\nOK\n"},
    {.name = "TokenListFormatEscapesHtml",
     .args = {"tokens", "--format", "{{.ID}} {{.ReadOnly}} {{.Expiry}} <{{.Description}}>\\n"},
     .out = "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10 true 0 &lt;ci pipeline>\\n\n"
            "a9d2e4f1-5b3c-4e6d-8a7f-0c1b2d3e4f50 false 1893456000 &lt;deploy bot>\\n\n"
            "0e8c7b6a-5d4f-4a3b-9c2d-1e0f9a8b7c6d true 0 &lt;legacy mirror>\\n\n"},
    {.name = "TokenListFormatEscapesDescription",
     .args = {"tokens", "--format", "<b title=\"{{.Description}}\">{{.Description}}</b>"},
     .out = "{*}\n{*}\n{*}\n"
            "<b title=\"a&lt;b&gt; &amp; &#34;c&#34; &#39;d&#39; &#43;e\">a&lt;b&gt; &amp; &#34;c&#34; &#39;d&#39; "
            "&#43;e</b>\n",
     .before = {{"token-add", "-q", "--description", "a<b> & \"c\" 'd' +e"}}},
    {.name = "TokenListFormatExecError",
     .args = {"tokens", "--format", "{{.ID}}{{.Owner}}"},
     .status = 1,
     .out = "FAILED\nUnable to format an element with the --format string '{{.ID}}{{.Owner}}'. Formatting failed "
            "with the following error: 'template: TokenListTemplate:1:9: executing \"TokenListTemplate\" at "
            "<.Owner>: can't evaluate field Owner in type commands.TokenListType'.\nCorrect the problem, and try "
            "the command again.\n\n\n"},
    {.name = "TokenListFormatParseError",
     .args = {"tokens", "--format", "{{.ID}"},
     .status = 1,
     .out = "FAILED\nUnable to parse '{{.ID}' as a valid --format string. Parsing failed with the following error: "
            "'template: TokenListTemplate:1: bad character U+007D '}''.\nCorrect the problem, and try the command "
            "again.\n\n\n"},
    {.name = "TokenListFormatNoTokens",
     .args = {"tokens", "--format", "{{.ID}}"},
     .faults = {respond("GET", "/api/v1/tokens", 200, R"({"tokens":[]})")},
     .out = ""},
    {.name = "TokenListServerError",
     .args = {"token-list"},
     .faults = {respond("GET", "/api/v1/tokens", 500)},
     .status = 1,
     .out = "Getting registry tokens for account 'Mara Lindqvist's Account'...\n\n" + k_server_error},
    {.name = "TokenListNotLoggedIn",
     .args = {"token-list"},
     .status = 1,
     .out = k_not_logged_in,
     .requests = {"none"},
     .home = {.logged_in = false}},
    {.name = "TokenAdd",
     .args = {"token-add", "--description", "nightly <sync>", "--non-expiring", "--readwrite"},
     .out = "Requesting a registry token...\n" + token_table("{*}", "eyJ{*}.eyJ{*}.{*}"),
     .requests = {"POST /api/v1/tokens"},
     .after = {{{"tokens", "--format", "{{if not .ReadOnly}}{{.Expiry}} {{.Description}}{{end}}"},
                "1893456000 deploy bot\n0 nightly &lt;sync&gt;\n"}}},
    {.name = "TokenAddQuiet",
     .args = {"token-add", "-q"},
     .out = "eyJ{*}.eyJ{*}.{*}\n"},
    {.name = "TokenAddDescriptionTooLong",
     .args = {"token-add", "--description", std::string(201, 'd')},
     .status = 1,
     .out = "The token description is too long. Token descriptions must be less than 200 characters long.\n"
            "Try again with a shorter token description.\n\n",
     .requests = {"none"}},
    {.name = "TokenAddDescriptionAtLimitReachesServer",
     .args = {"token-add", "--description", std::string(200, 'd')},
     .status = 1,
     .out = "Requesting a registry token...\nFAILED\n"
            "The token description is too long. Token descriptions must be less than 200 characters long.\n"
            "Try again with a shorter token description.\n\n",
     .requests = {"POST /api/v1/tokens"}},
    {.name = "TokenAddTwoSections",
     .args = {"token-add"},
     .faults = {token_answer("eyJhbGciOiJIUzI1NiJ9.eyJqdGkiOiJ4In0")},
     .status = 1,
     .out = "Requesting a registry token...\nFAILED\nAn internal server error occurred. Try again later.\n\n\n"},
    {.name = "TokenAddPaddedClaims",
     .args = {"token-add"},
     .faults = {token_answer("eyJhbGciOiJIUzI1NiJ9.eyJqdGkiOiJ4In0=.c2ln")},
     .status = 1,
     .out = "Requesting a registry token...\nFAILED\nAn internal server error occurred. Try again later.\n\n\n"},
    {.name = "TokenAddClaimsNotJson",
     .args = {"token-add"},
     .faults = {token_answer("eyJhbGciOiJIUzI1NiJ9.bm90IGpzb24.c2ln")},
     .status = 1,
     .out = "Requesting a registry token...\nFAILED\nAn internal server error occurred. Try again later.\n\n\n"},
    {.name = "TokenAddUrlAlphabetClaims",
     .args = {"token-add"},
     .faults = {token_answer("eyJhbGciOiJIUzI1NiJ9.eyJqdGkiOiJ0b2stMCIsIm4iOiI_Pz4-fn4wIn0.c2ln")},
     .out = "Requesting a registry token...\n" +
            token_table("tok-0", "eyJhbGciOiJIUzI1NiJ9.eyJqdGkiOiJ0b2stMCIsIm4iOiI_Pz4-fn4wIn0.c2ln")},
    {.name = "TokenAddClaimsWithoutId",
     .args = {"token-add"},
     .faults = {token_answer("eyJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJhIn0.c2ln")},
     .out = "Requesting a registry token...\n" + token_table("", "eyJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJhIn0.c2ln")},
    {.name = "TokenAddServerError",
     .args = {"token-add", "-q"},
     .faults = {respond("POST", "/api/v1/tokens", 500)},
     .status = 1,
     .out = k_server_error},
    {.name = "TokenAddWithArgument",
     .args = {"token-add", "x"},
     .status = 1,
     .out = k_usage_token_add,
     .requests = {"none"}},
    {.name = "TokenGet",
     .args = {"token-get", "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10"},
     .out = "Retrieving registry token with unique identifier '3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10'...\n" +
            token_table("3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10", "eyJ{*}.eyJ{*}.{*}"),
     .requests = {"GET /api/v1/tokens/3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10"}},
    {.name = "TokenGetQuiet",
     .args = {"token-get", "-q", "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10"},
     .out = "eyJ{*}\n"},
    {.name = "TokenGetUnknown",
     .args = {"token-get", "no-such-token"},
     .status = 1,
     .out = "Retrieving registry token with unique identifier 'no-such-token'...\nFAILED\nThe token was not found.\n"
            "Correct the token ID, and try again.\n\n"},
    {.name = "TokenGetTwoIds",
     .args = {"token-get", "a", "b"},
     .status = 1,
     .out = k_usage_token_get,
     .requests = {"none"}},
    {.name = "TokenRmPartial",
     .args = {"token-rm", "no-such-token", "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10"},
     .status = 1,
     .out = "Removing registry token 'no-such-token'...\n\nFAILED\nThe token was not found.\n"
            "Correct the token ID, and try again.\n"
            "Removing registry token '3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10'...\n\n"
            "Successfully removed registry token.\n\n\n",
     .requests = {"DELETE /api/v1/tokens/no-such-token", "DELETE /api/v1/tokens/3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10"},
     .after = {{{"tokens", "--format", "{{.ID}}"},
                "a9d2e4f1-5b3c-4e6d-8a7f-0c1b2d3e4f50\n0e8c7b6a-5d4f-4a3b-9c2d-1e0f9a8b7c6d\n"}}},
    {.name = "TokenRmTwo",
     .args = {"token-rm", "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10", "0e8c7b6a-5d4f-4a3b-9c2d-1e0f9a8b7c6d"},
     .out = "Removing registry token '3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10'...\n\n"
            "Successfully removed registry token.\n\n"
            "Removing registry token '0e8c7b6a-5d4f-4a3b-9c2d-1e0f9a8b7c6d'...\n\n"
            "Successfully removed registry token.\n\nOK\n"},
    {.name = "TokenRmServerError",
     .args = {"token-rm", "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10"},
     .faults = {respond("DELETE", "/api/v1/tokens/*", 500)},
     .status = 1,
     .out = "Removing registry token '3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10'...\n\n" + k_server_error},
    {.name = "TokenRmNoArgument",
     .args = {"token-rm"},
     .status = 1,
     .out = k_usage_token_rm,
     .requests = {"none"}},
};

// The distinct type lets gtest register these rows as a suite of their own, so a filter such as
// *TokensE2E* selects the token scenarios without the namespace ones. It adds no members and
// inherits runner() from the base.
class TokensE2E : public TranscriptTest<TokensE2E> {};

TEST_P(TokensE2E, Transcript) { runner().run(GetParam()); }

// ValuesIn copies the rows into gtest's own storage, and every row becomes a separately reported
// test, so one mismatch does not hide the results of later rows. A new scenario needs only a new
// table row with a name not yet used here.
INSTANTIATE_TEST_SUITE_P(DefaultFixture, TokensE2E, ::testing::ValuesIn(k_tokens), TranscriptParamName());

}  // namespace
}  // namespace cr::test
