// Transcripts of the namespace commands (namespace-list, namespace-add,
// namespace-rm): the built plug-in run against cr-sandbox over its default
// fixture, one table row per scenario, the user's whole view compared.
#include <string>

#include <gtest/gtest.h>

#include "support/expected_texts.hpp"
#include "support/transcript.hpp"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace cr::test {
namespace {

// The prompt ends in "> " with no newline, so a row appends the typed answer directly: with "y\n"
// on stdin the expected text goes on "y\nDeleting namespace...". When stdin is empty there is no
// answer to show, and the EOF message follows on the prompt's own line. The name team-tools is
// fixed in the text, so rows that delete another namespace cannot use it.
const std::string k_rm_question =
    "\n"
    "Are you sure you want to delete namespace 'team-tools'? Deleting the namespace will also delete all images "
    "and trust information in the namespace. [y/N]> ";

// Expected when namespace-list gets an argument it does not take. The row that uses it also
// expects status 1 and no request, so the arguments are refused before the registry is contacted.
const std::string k_usage_namespace_list = UsageFailure(
    "NAME:\n"
    "namespace-list - List namespaces for your account.\n\nUSAGE:\n   ostrelcloud cr namespace-list\n\n");
// Expected when the namespace name is missing. The breaks between the adjacent literals are not
// part of the output; only the written \n sequences are, so the literals can be rewrapped freely.
const std::string k_usage_namespace_add = UsageFailure(
    "NAME:\n"
    "namespace-add - Add a namespace to your account. You must set at least one namespace to store images in Ostrel "
    "Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud cr namespace-add NAMESPACE\nNAMESPACE is the name of the "
    "namespace to add. Do not put personal information in your namespace name.\n\n");

// The strings above must stay above this table: objects in one source file are initialized in
// order, and the rows copy them. Designated initializers must follow the member order of
// Transcript. The names probe the naming rules: "ab-_9" passes, "abc_" has a legal length of 4 but
// ends in an underscore, and "abc" is one character short. Invalid names cause no request, while
// the valid but unknown "nosuch-ns" costs one GET and ends before the question, despite the "y"
// waiting on stdin. Only "y" and "yes" lead to a DELETE here; "n" and a bare newline cancel with
// status 0.
const Transcript k_namespaces[] = {
    {.name = "NamespaceList",
     .args = {"namespace-list"},
     .out = "Listing namespaces...\n\nNamespace   \nmara-apps   \nmara-data   \nteam-tools   \n\nOK\n",
     .requests = {"GET /api/v1/namespaces"}},
    {.name = "NamespaceListServerError",
     .args = {"namespace-list"},
     .faults = {respond("GET", "/api/v1/namespaces", 500)},
     .status = 1,
     .out = "Listing namespaces...\n\n" + k_server_error},
    {.name = "NamespaceListEmpty",
     .args = {"namespaces"},
     .faults = {respond("GET", "/api/v1/namespaces", 200, "[]")},
     .out = "Listing namespaces...\n\n"
            "No namespaces exist for this account, or you are not authorized to view any namespaces for this "
            "account.\nCreate a namespace, or ensure that the IAM access policy for this account grants you Reader "
            "or Manager access to at least one namespace. You must have access to at least one namespace so that "
            "you can work with Docker images in Ostrel Cloud Container Registry.\n\nOK\n"},
    {.name = "NamespaceListNotLoggedIn",
     .args = {"namespaces"},
     .status = 1,
     .out = k_not_logged_in,
     .requests = {"none"},
     .home = {.logged_in = false}},
    {.name = "NamespaceListWithArgument",
     .args = {"namespace-list", "extra"},
     .status = 1,
     .out = k_usage_namespace_list,
     .requests = {"none"}},
    {.name = "NamespaceAddCreated",
     .args = {"namespace-add", "ab-_9"},
     .out = "Adding namespace 'ab-_9'...\n\nSuccessfully added namespace 'ab-_9'\n\nOK\n",
     .requests = {"PUT /api/v1/namespaces/ab-_9"},
     .after = {{{"namespace-list"},
                "Listing namespaces...\n\nNamespace   \nab-_9   \nmara-apps   \nmara-data   \nteam-tools   \n\nOK\n"}}},
    {.name = "NamespaceAddOwned",
     .args = {"namespace-add", "mara-apps"},
     .out = "Adding namespace 'mara-apps'...\n\nThe requested namespace is already owned by your account.\n\nOK\n"},
    {.name = "NamespaceAddInvalid",
     .args = {"namespace-add", "abc_"},
     .status = 1,
     .out = "FAILED\nThe requested namespace is not valid.\nChoose a valid namespace value. Namespaces must be "
            "between 4 and 30 characters long, and contain lowercase letters, numbers, hyphens, and underscores "
            "only. Namespaces must start and end with a letter or number.\n\n\n",
     .requests = {"none"}},
    {.name = "NamespaceAddNoArgument",
     .args = {"namespace-add"},
     .status = 1,
     .out = k_usage_namespace_add,
     .requests = {"none"}},
    {.name = "NamespaceRmYes",
     .args = {"namespace-rm", "team-tools"},
     .stdin_text = "y\n",
     .out = k_rm_question + "y\nDeleting namespace 'team-tools'...\n\nSuccessfully deleted namespace 'team-tools'\n\nOK\n",
     .requests = {"GET /api/v1/namespaces", "DELETE /api/v1/namespaces/team-tools"}},
    {.name = "NamespaceRmNo",
     .args = {"namespace-rm", "team-tools"},
     .stdin_text = "n\n",
     .out = k_rm_question + "n\nOperation canceled.\n",
     .requests = {"GET /api/v1/namespaces"}},
    {.name = "NamespaceRmEmptyAnswer",
     .args = {"namespace-rm", "team-tools"},
     .stdin_text = "\n",
     .out = k_rm_question + "\nOperation canceled.\n",
     .requests = {"GET /api/v1/namespaces"}},
    {.name = "NamespaceRmNoInput",
     .args = {"namespace-rm", "team-tools"},
     .status = 1,
     .out = k_rm_question + "Could not read from input: EOF\n",
     .requests = {"GET /api/v1/namespaces"}},
    {.name = "NamespaceRmUnknown",
     .args = {"namespace-rm", "nosuch-ns"},
     .stdin_text = "y\n",
     .status = 1,
     .out = "FAILED\nYou don't have a namespace that is named 'nosuch-ns' in registry '{registry}'.\n"
            "Choose a different namespace.\n\n\n",
     .requests = {"GET /api/v1/namespaces"}},
    {.name = "NamespaceRmInvalid",
     .args = {"namespace-rm", "abc"},
     .status = 1,
     .out = "FAILED\nThe requested namespace is not valid.\n{*}\n\n\n",
     .requests = {"none"}},
    {.name = "NamespaceRmServerError",
     .args = {"namespace-rm", "team-tools"},
     .stdin_text = "yes\n",
     .faults = {respond("DELETE", "/api/v1/namespaces/team-tools", 500)},
     .status = 1,
     .out = k_rm_question + "yes\nDeleting namespace 'team-tools'...\n\n" + k_server_error},
};

// Passing the class to its own base gives this suite a separate instantiation of TranscriptTest,
// so static members of that template are not shared with other suites.
class NamespacesE2E : public TranscriptTest<NamespacesE2E> {};

// One body serves the whole table. Rows must not see each other's changes: NamespaceRmYes deletes
// team-tools, yet NamespaceRmNo, further down, still expects to be asked about it.
TEST_P(NamespacesE2E, Transcript) { runner().run(GetParam()); }

// gtest expands the table when it is initialized from main, after the strings and rows have been
// built. The generated names must be unique and consist of letters, digits and underscores, or
// gtest aborts.
INSTANTIATE_TEST_SUITE_P(DefaultFixture, NamespacesE2E, ::testing::ValuesIn(k_namespaces), TranscriptParamName());

}  // namespace
}  // namespace cr::test
