// Transcripts of the namespace, image and token commands: the built plug-in run
// against cr-sandbox, one table row per scenario, the user's whole view compared.
// The first suite runs over the default fixture; the second over a fixture of
// images chosen for the size, age, digest and sort-order boundaries of the list.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/transcript.hpp"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace cr::test {
namespace {

using nlohmann::json;

// An answer of the token service carrying `token`.
Fault token_answer(const std::string& token) {
    return respond("POST", "/api/v1/tokens", 200, R"({"token":")" + token + R"("})");
}

// An image list answer with one record whose only name is `name`.
Fault list_answer(const std::string& name) {
    return respond("GET", "/api/v1/images", 200,
                   R"([{"Id":"sha256:1","DigestTags":{"sha256:0123456789abcdef":[")" + name +
                       R"("]},"Created":0,"Size":1,"Vulnerable":"false","IssueCount":0}])");
}

const std::string k_not_logged_in =
    "FAILED\n"
    "You are not logged in to Ostrel Cloud.\n"
    "Log in by running the 'vx login' command.\n"
    "\n"
    "\n";

const std::string k_server_error =
    "FAILED\n"
    "An internal server error occurred. Try again later. \n"
    "Incident ID:  {*}\n"
    "\n";

const std::string k_rm_question =
    "\n"
    "Are you sure you want to delete namespace 'team-tools'? Deleting the namespace will also delete all images "
    "and trust information in the namespace. [y/N]> ";

// "Incorrect Usage" and the command's help, as FailWithUsage prints them.
std::string usage(const std::string& help) { return "FAILED\nIncorrect Usage\n\nNAME:\n" + help + "\n\n\n"; }

const std::string k_usage_namespace_list =
    usage("namespace-list - List namespaces for your account.\n\nUSAGE:\n   ostrelcloud cr namespace-list");
const std::string k_usage_namespace_add = usage(
    "namespace-add - Add a namespace to your account. You must set at least one namespace to store images in Ostrel "
    "Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud cr namespace-add NAMESPACE\nNAMESPACE is the name of the "
    "namespace to add. Do not put personal information in your namespace name.");
const std::string k_usage_image_list = usage(
    "image-list - List your images in Ostrel Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud cr image-list "
    "[--format FORMAT | --quiet | -q] [--restrict RESTRICTION] [--include-ostrel] [--no-trunc]\n\nOPTIONS:\n"
    "   --format value    Optional: Formats the command output by using the specified Go template.\n"
    "   --restrict value  Optional: Restricts the command output to a specified namespace or namespace and "
    "repository. For example 'namespace' or 'namespace/repository'.\n"
    "   --no-trunc        Optional: Does not truncate the output.\n"
    "   --quiet, -q       Optional: Reduces the output to display essential elements only.\n"
    "   --include-ostrel  Optional: Includes Ostrel-provided public images in the image list output.");
const std::string k_usage_image_inspect = usage(
    "image-inspect - Inspect one or more images in Ostrel Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud cr "
    "image-inspect [--format FORMAT] IMAGE [IMAGE...]\nIMAGE is the name of an image to inspect.\nIMAGE must be in "
    "the format <REPOSITORY>:<TAG>, for example: registry.ostrelcloud.example/namespace/image:latest\n\nOPTIONS:\n"
    "   --format value  Optional: Formats the command output by using the specified Go template.");
const std::string k_usage_image_rm = usage(
    "image-rm - Delete one or more images from Ostrel Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud cr "
    "image-rm IMAGE [IMAGE...]\nIMAGE is the name of an image to delete.\nIMAGE must be in the format "
    "<REPOSITORY>:<TAG>, for example: registry.ostrelcloud.example/namespace/image:latest");
const std::string k_usage_token_add = usage(
    "token-add - Create a registry token for Ostrel Cloud Container Registry. By default, tokens expire after 24 "
    "hours.\n\nUSAGE:\n   ostrelcloud cr token-add [--non-expiring] [--readwrite] [--description DESCRIPTION] "
    "[--quiet | -q]\n\nOPTIONS:\n"
    "   --non-expiring       Optional: Creates a token that does not expire.\n"
    "   --readwrite          Optional: Creates a token that allows write access to namespaces owned by your "
    "account.\n"
    "   --description value  Optional: Add a description to the token.\n"
    "   --quiet, -q          Optional: Reduces the output to display essential elements only.");
const std::string k_usage_token_get = usage(
    "token-get - Retrieve a registry token from Ostrel Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud cr "
    "token-get [--quiet | -q] TOKEN ID\nTOKEN ID is the unique identifier of the token you are retrieving.\n\n"
    "OPTIONS:\n   --quiet, -q  Optional: Reduces the output to display essential elements only.");
const std::string k_usage_token_rm = usage(
    "token-rm - Remove one or more registry tokens from Ostrel Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud "
    "cr token-rm TOKEN [TOKEN...]\nTOKEN is the name of a token to delete.");

// The two-row table of token-add and token-get: blank headers, the first column
// as wide as "Token identifier".
std::string token_table(const std::string& id, const std::string& token) {
    return std::string(22, ' ') + "\nToken identifier   " + id + "   \nToken              " + token + "   \n\nOK\n";
}

// ---- the default fixture ----------------------------------------------------

const Transcript k_default[] = {
    // namespaces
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

    // image list
    {.name = "ImageList",
     .args = {"image-list"},
     .out = "Listing images...\n\n"
            "REPOSITORY                         TAG       DIGEST         NAMESPACE    CREATED          SIZE     "
            "SECURITY STATUS   \n"
            "127.0.0.1/mara-apps/checkout-api   2.0.0     1f2e3d4c5b6a   mara-apps    1 hour ago       98 MB    "
            "1 Issue   \n"
            "127.0.0.1/mara-apps/storefront     1.3.9     9b8a7c6d5e4f   mara-apps    3 weeks ago      47 MB    "
            "No Issues   \n"
            "127.0.0.1/mara-apps/storefront     1.4.2     4a1c7e0f3b9d   mara-apps    3 days ago       48 MB    "
            "3 Issues   \n"
            "127.0.0.1/mara-apps/storefront     latest    4a1c7e0f3b9d   mara-apps    3 days ago       48 MB    "
            "3 Issues   \n"
            "127.0.0.1/mara-data/etl-worker     nightly   0a1b2c3d4e5f   mara-data    12 hours ago     214 MB   "
            "Scanning...   \n"
            "127.0.0.1/mara-data/pg-backup      16        5e6f7a8b9c0d   mara-data    1 month ago      8.7 MB   "
            "No Issues   \n"
            "127.0.0.1/team-tools/ci/runner     3.2       c0ffee00c0ff   team-tools   1 week ago       352 MB   "
            "No Issues   \n"
            "127.0.0.1/team-tools/lint          edge      deadbeef0123   team-tools   3{*} seconds ago   16 MB    "
            "Scanning...   \n"
            "\nOK\n",
     .requests = {"GET /api/v1/images"}},
    {.name = "ImageListNotLoggedIn",
     .args = {"images"},
     .status = 1,
     .out = k_not_logged_in,
     .requests = {"none"},
     .home = {.logged_in = false}},
    {.name = "ImageListWithArgument",
     .args = {"image-list", "mara-apps"},
     .status = 1,
     .out = k_usage_image_list,
     .requests = {"none"}},
    {.name = "ImageListQuietRestricted",
     .args = {"images", "-q", "--restrict", "mara-apps/storefront"},
     .out = "127.0.0.1/mara-apps/storefront:1.3.9\n127.0.0.1/mara-apps/storefront:1.4.2\n"
            "127.0.0.1/mara-apps/storefront:latest\n"},
    {.name = "ImageListQuietNamespaceOnly",
     .args = {"images", "--quiet", "--restrict", "team-tools/"},
     .out = "127.0.0.1/team-tools/ci/runner:3.2\n127.0.0.1/team-tools/lint:edge\n"},
    {.name = "ImageListRestrictedRepositoryWithSlash",
     .args = {"images", "-q", "--restrict", "team-tools/ci/runner"},
     .out = "127.0.0.1/team-tools/ci/runner:3.2\n"},
    {.name = "ImageListQuietEmpty",
     .args = {"images", "-q"},
     .faults = {respond("GET", "/api/v1/images", 200, "[]")},
     .out = ""},
    {.name = "ImageListNoTrunc",
     .args = {"images", "--no-trunc", "--restrict", "mara-data/pg-backup"},
     .out = "Listing images...\n\n"
            "REPOSITORY                      TAG   DIGEST                                                           "
            "         NAMESPACE   CREATED       SIZE     SECURITY STATUS   \n"
            "127.0.0.1/mara-data/pg-backup   16    "
            "sha256:5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f   mara-data   1 month ago   "
            "8.7 MB   No Issues   \n"
            "\nOK\n"},
    {.name = "ImageListFormat",
     .args = {"image-list", "--format", "{{.Repository}}:{{.Tag}} {{.SecurityStatus.Status}} {{.Size}} <&>"},
     .out = "127.0.0.1/mara-apps/checkout-api:2.0.0 1 Issue 98311022 <&>\n"
            "127.0.0.1/mara-apps/storefront:1.3.9 No Issues 47120554 <&>\n"
            "127.0.0.1/mara-apps/storefront:1.4.2 3 Issues 48213931 <&>\n"
            "127.0.0.1/mara-apps/storefront:latest 3 Issues 48213931 <&>\n"
            "127.0.0.1/mara-data/etl-worker:nightly Scanning... 213456789 <&>\n"
            "127.0.0.1/mara-data/pg-backup:16 No Issues 8731204 <&>\n"
            "127.0.0.1/team-tools/ci/runner:3.2 No Issues 352100113 <&>\n"
            "127.0.0.1/team-tools/lint:edge Scanning... 15728640 <&>\n"},
    {.name = "ImageListFormatSkipsEmptyRows",
     .args = {"image-list", "--format", "{{if eq .Namespace \"mara-data\"}}{{.Digest}}\n{{end}}"},
     .out = "0a1b2c3d4e5f\n5e6f7a8b9c0d\n"},
    {.name = "ImageListFormatParseError",
     .args = {"image-list", "--format", "{{.Repository"},
     .status = 1,
     .out = "FAILED\nUnable to parse '{{.Repository' as a valid --format string. Parsing failed with the following "
            "error: 'template: ImageListTemplate:1: unclosed action'.\nCorrect the problem, and try the command "
            "again.\n\n\n"},
    {.name = "ImageListFormatExecError",
     .args = {"image-list", "--format", "{{.Nope}}"},
     .status = 1,
     .out = "FAILED\nUnable to format an element with the --format string '{{.Nope}}'. Formatting failed with the "
            "following error: 'template: ImageListTemplate:1:2: executing \"ImageListTemplate\" at <.Nope>: can't "
            "evaluate field Nope in type commands.ImageListItem'.\nCorrect the problem, and try the command "
            "again.\n\n\n"},
    {.name = "ImageListFormatFailsOnLaterRow",
     .args = {"image-list", "--format", "{{.Tag}}{{if eq .Tag \"16\"}}{{.SecurityStatus.Nope}}{{end}}"},
     .status = 1,
     .out = "2.0.0\n1.3.9\n1.4.2\nlatest\nnightly\nFAILED\nUnable to format an element with the --format string "
            "'{{.Tag}}{{if eq .Tag \"16\"}}{{.SecurityStatus.Nope}}{{end}}'. Formatting failed with the following "
            "error: 'template: ImageListTemplate:1:44: executing \"ImageListTemplate\" at <.SecurityStatus.Nope>: "
            "can't evaluate field Nope in type commands.SecurityStatus'.\nCorrect the problem, and try the command "
            "again.\n\n\n"},
    {.name = "ImageListQuietAndFormat",
     .args = {"image-list", "-q", "--format", "x"},
     .status = 1,
     .out = "FAILED\nParameter 'quiet' cannot be used with parameter 'format'.\nChoose one of these options "
            "only.\n\n\n",
     .requests = {"none"}},
    {.name = "ImageListServerError",
     .args = {"image-list"},
     .faults = {respond("GET", "/api/v1/images", 503)},
     .status = 1,
     .out = "Listing images...\n\n" + k_server_error},
    {.name = "ImageListNamesWithTooManyColons",
     .args = {"image-list", "-q"},
     .faults = {list_answer("127.0.0.1:5000/ns/app:1")},
     .status = 1,
     .out = "FAILED\nAn internal server error occurred.\n\n\n"},
    {.name = "ImageListNameWithoutColon",
     .args = {"image-list", "-q"},
     .faults = {list_answer("127.0.0.1/ns/app")},
     .status = 1,
     .out = "FAILED\nAn internal server error occurred.\n\n\n"},
    {.name = "ImageListRegionalEmpty",
     .args = {"image-list"},
     .faults = {respond("GET", "/api/v1/images", 200, "[]")},
     .out = "Listing images...\n\n"
            "You have no images in the namespaces for this account, or you are not authorized to view any "
            "namespaces for this account.\nPush an image, ensure that the IAM access policy for this account grants "
            "you Reader or Manager access to at least one namespace.\nTo see Ostrel-provided images, target the "
            "global registry using 'vx cr region-set global' and then run 'vx cr image-list --include-ostrel'.\n\n"
            "REPOSITORY   TAG   DIGEST   NAMESPACE   CREATED   SIZE   SECURITY STATUS   \n\nOK\n"},
    {.name = "ImageListRegionalIncludeOstrel",
     .args = {"image-list", "--include-ostrel", "--restrict", "mara-data/pg-backup"},
     .out = "Listing images...\n\n"
            "You cannot view Ostrel-provided images in a regional registry. Try again in the global registry. To "
            "switch, run 'vx cr region-set global'.\n\n"
            "REPOSITORY                      TAG   DIGEST         NAMESPACE   CREATED       SIZE     SECURITY "
            "STATUS   \n"
            "127.0.0.1/mara-data/pg-backup   16    5e6f7a8b9c0d   mara-data   1 month ago   8.7 MB   No Issues   \n"
            "\nOK\n"},
    {.name = "ImageListGlobalIncludeOstrel",
     .args = {"image-list", "-q", "--include-ostrel", "--restrict", "mara-apps/storefront"},
     .out = "127.0.0.1/mara-apps/storefront:1.3.9\n127.0.0.1/mara-apps/storefront:1.4.2\n"
            "127.0.0.1/mara-apps/storefront:latest\n",
     .before = {{"region-set", "global"}}},
    {.name = "ImageListGlobalPublicImages",
     .args = {"image-list", "--format", "{{.Repository}}:{{.Tag}} {{.Namespace}}.", "--include-ostrel"},
     .out = "127.0.0.1/mara-apps/checkout-api:2.0.0 mara-apps.\n127.0.0.1/mara-apps/storefront:1.3.9 mara-apps.\n"
            "127.0.0.1/mara-apps/storefront:1.4.2 mara-apps.\n127.0.0.1/mara-apps/storefront:latest mara-apps.\n"
            "127.0.0.1/mara-data/etl-worker:nightly mara-data.\n127.0.0.1/mara-data/pg-backup:16 mara-data.\n"
            "127.0.0.1/ostrel-nginx:1.27 .\n127.0.0.1/ostrel-node:20 .\n127.0.0.1/ostrel-node:latest .\n"
            "127.0.0.1/ostrel-python:3.12 .\n127.0.0.1/team-tools/ci/runner:3.2 team-tools.\n"
            "127.0.0.1/team-tools/lint:edge team-tools.\n",
     .before = {{"region-set", "global"}}},
    {.name = "ImageListGlobalEmpty",
     .args = {"image-list"},
     .faults = {respond("GET", "/api/v1/images", 200, "[]")},
     .out = "Listing images...\n\nYou have no images in your Ostrel Cloud Container Registry. Run 'vx cr "
            "image-list --include-ostrel' to see Ostrel-provided images.\n\n"
            "REPOSITORY   TAG   DIGEST   NAMESPACE   CREATED   SIZE   SECURITY STATUS   \n\nOK\n",
     .before = {{"region-set", "global"}}},

    // image inspect and remove
    {.name = "ImageInspectAbsentListsAreNull",
     .args = {"image-inspect", "127.0.0.1/mara-apps/storefront:1.3.9"},
     .out = "Inspecting image '127.0.0.1/mara-apps/storefront:1.3.9'...\n\n"
            "{\n"
            "\t\"Id\": \"sha256:15979a90066a3de0616048cdd473ec2892cd41792e6ea3e2ac3328ee56aadd97\",\n"
            "\t\"Parent\": \"\",\n"
            "\t\"Comment\": \"\",\n"
            "\t\"Created\": \"{*}\",\n"
            "\t\"Container\": \"\",\n"
            "\t\"ContainerConfig\": {\n"
            "\t\t\"Hostname\": \"\",\n"
            "\t\t\"Domainname\": \"\",\n"
            "\t\t\"User\": \"\",\n"
            "\t\t\"AttachStdin\": false,\n"
            "\t\t\"AttachStdout\": false,\n"
            "\t\t\"AttachStderr\": false,\n"
            "\t\t\"Tty\": false,\n"
            "\t\t\"OpenStdin\": false,\n"
            "\t\t\"StdinOnce\": false,\n"
            "\t\t\"Env\": null,\n"
            "\t\t\"Cmd\": [\n"
            "\t\t\t\"node\",\n"
            "\t\t\t\"server.js\"\n"
            "\t\t],\n"
            "\t\t\"Image\": \"\",\n"
            "\t\t\"Volumes\": null,\n"
            "\t\t\"WorkingDir\": \"/srv/app\",\n"
            "\t\t\"Entrypoint\": null,\n"
            "\t\t\"OnBuild\": null,\n"
            "\t\t\"Labels\": null\n"
            "\t},\n"
            "\t\"DockerVersion\": \"\",\n"
            "\t\"Author\": \"\",\n"
            "\t\"Config\": {\n"
            "\t\t\"Hostname\": \"\",\n"
            "\t\t\"Domainname\": \"\",\n"
            "\t\t\"User\": \"\",\n"
            "\t\t\"AttachStdin\": false,\n"
            "\t\t\"AttachStdout\": false,\n"
            "\t\t\"AttachStderr\": false,\n"
            "\t\t\"Tty\": false,\n"
            "\t\t\"OpenStdin\": false,\n"
            "\t\t\"StdinOnce\": false,\n"
            "\t\t\"Env\": null,\n"
            "\t\t\"Cmd\": [\n"
            "\t\t\t\"node\",\n"
            "\t\t\t\"server.js\"\n"
            "\t\t],\n"
            "\t\t\"Image\": \"\",\n"
            "\t\t\"Volumes\": null,\n"
            "\t\t\"WorkingDir\": \"/srv/app\",\n"
            "\t\t\"Entrypoint\": null,\n"
            "\t\t\"OnBuild\": null,\n"
            "\t\t\"Labels\": null\n"
            "\t},\n"
            "\t\"Architecture\": \"amd64\",\n"
            "\t\"Os\": \"linux\",\n"
            "\t\"Size\": 47120554,\n"
            "\t\"VirtualSize\": 47120554,\n"
            "\t\"RootFS\": {\n"
            "\t\t\"Type\": \"layers\",\n"
            "\t\t\"Layers\": [\n"
            "\t\t\t\"sha256:33abdab06838a7650f3d988e9355f61381f27f2afbae19ea82d92595027eae6e\",\n"
            "\t\t\t\"sha256:50f6fb9bd6226582943459f6834e24939c4d4d882c83529d6dbec4eff91d52d7\",\n"
            "\t\t\t\"sha256:43ae72c3a6306271beb487413aa5e8a12e673756a861b286c219b6ac5be2b58b\"\n"
            "\t\t]\n"
            "\t}\n"
            "}\n"
            "\nOK\n"},
    {.name = "ImageInspectAddsLatest",
     .args = {"image-inspect", "--format", "{{.Os}}/{{.Architecture}} {{.Config.Env}} {{.Config.Labels}}",
              "127.0.0.1/mara-apps/storefront", "127.0.0.1/mara-data/pg-backup:16"},
     .out = "linux/amd64 [PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin NODE_ENV=production] "
            "map[maintainer:mara.lindqvist@sandbox.example]\nlinux/arm64 [] map[]\n",
     .requests = {"GET /api/v1/images/127.0.0.1/mara-apps/storefront:latest/json",
                  "GET /api/v1/images/127.0.0.1/mara-data/pg-backup:16/json"}},
    {.name = "ImageInspectDigestUnchanged",
     .args = {"image-inspect", "--format", "{{.Size}}",
              "127.0.0.1/mara-apps/storefront@sha256:4a1c7e0f3b9d2c8e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e"},
     .out = "48213931\n"},
    {.name = "ImageInspectFormatAndInvalid",
     .args = {"image-inspect", "--format", "{{.Config.WorkingDir}} {{.Os}}", "127.0.0.1/mara-apps/storefront",
              "Bad/Name", "127.0.0.1/mara-apps/storefront:1.3.9"},
     .status = 1,
     .out = "/srv/app linux\nFAILED\nThe supplied image name was invalid.\nCorrect the image name, and try again.\n"
            "/srv/app linux\n\n"},
    // Words before the first option move behind the options: pg-backup comes first.
    {.name = "ImageInspectNotFoundIsCounted",
     .args = {"image-inspect", "127.0.0.1/mara-apps/nothing", "--format", "{{.Os}}",
              "127.0.0.1/mara-data/pg-backup:16"},
     .status = 1,
     .out = "linux\nFAILED\nThe image was not found.\nCorrect the image name or digest reference, and try again.\n\n",
     .requests = {"GET /api/v1/images/127.0.0.1/mara-data/pg-backup:16/json",
                  "GET /api/v1/images/127.0.0.1/mara-apps/nothing:latest/json"}},
    {.name = "ImageInspectFormatParseError",
     .args = {"image-inspect", "--format", "{{.Os", "127.0.0.1/mara-data/pg-backup:16",
              "127.0.0.1/mara-apps/storefront"},
     .status = 1,
     .out = "FAILED\nUnable to parse '{{.Os' as a valid --format string. Parsing failed with the following error: "
            "'template: ImageInspectTemplate:1: unclosed action'.\nCorrect the problem, and try the command "
            "again.\n\n\n",
     .requests = {"GET /api/v1/images/127.0.0.1/mara-data/pg-backup:16/json"}},
    {.name = "ImageInspectFormatExecError",
     .args = {"image-inspect", "--format", "{{.Config.Nope}}", "127.0.0.1/mara-data/pg-backup:16"},
     .status = 1,
     .out = "FAILED\nUnable to format an element with the --format string '{{.Config.Nope}}'. Formatting failed "
            "with the following error: 'template: ImageInspectTemplate:1:9: executing \"ImageInspectTemplate\" at "
            "<.Config.Nope>: can't evaluate field Nope in type *container.Config'.\nCorrect the problem, and try "
            "the command again.\n\n\n"},
    {.name = "ImageInspectServerError",
     .args = {"image-inspect", "127.0.0.1/mara-data/pg-backup:16"},
     .faults = {respond("GET", "/api/v1/images/*", 500)},
     .status = 1,
     .out = "Inspecting image '127.0.0.1/mara-data/pg-backup:16'...\n\n" + k_server_error},
    {.name = "ImageInspectNoArgument",
     .args = {"image-inspect"},
     .status = 1,
     .out = k_usage_image_inspect,
     .requests = {"none"}},
    {.name = "ImageInspectNotLoggedIn",
     .args = {"image-inspect", "127.0.0.1/mara-data/pg-backup:16"},
     .status = 1,
     .out = k_not_logged_in,
     .requests = {"none"},
     .home = {.logged_in = false}},
    {.name = "ImageRmPartial",
     .args = {"image-rm", "127.0.0.1/mara-apps/storefront:1.3.9", "127.0.0.1/mara-apps/nothing:1", "Bad/Name",
              "127.0.0.1/mara-apps/storefront:latest"},
     .status = 1,
     .out = "Deleting image '127.0.0.1/mara-apps/storefront:1.3.9'...\n\n"
            "Successfully deleted image '127.0.0.1/mara-apps/storefront:1.3.9'\n\nOK\n"
            "Deleting image '127.0.0.1/mara-apps/nothing:1'...\n\n"
            "FAILED\nThe image was not found.\nCorrect the image name or digest reference, and try again.\n"
            "FAILED\nThe supplied image name was invalid.\nCorrect the image name, and try again.\n"
            "Deleting image '127.0.0.1/mara-apps/storefront:latest'...\n\n"
            "Successfully deleted image '127.0.0.1/mara-apps/storefront:latest'\n\nOK\n\n",
     .after = {{{"images", "-q", "--restrict", "mara-apps/storefront"}, "127.0.0.1/mara-apps/storefront:1.4.2\n"}}},
    {.name = "ImageRmServerError",
     .args = {"image-rm", "127.0.0.1/mara-apps/storefront:1.3.9"},
     .faults = {respond("DELETE", "/api/v1/images/*", 502)},
     .status = 1,
     .out = "Deleting image '127.0.0.1/mara-apps/storefront:1.3.9'...\n\n" + k_server_error},
    {.name = "ImageRmNoArgument",
     .args = {"image-rm"},
     .status = 1,
     .out = k_usage_image_rm,
     .requests = {"none"}},
    {.name = "ImageRmNotLoggedIn",
     .args = {"image-rm", "127.0.0.1/mara-apps/storefront:1.3.9"},
     .status = 1,
     .out = k_not_logged_in,
     .requests = {"none"},
     .home = {.logged_in = false}},

    // tokens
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

class ImagesE2E : public TranscriptTest<ImagesE2E> {};

TEST_P(ImagesE2E, Transcript) { runner().run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(DefaultFixture, ImagesE2E, ::testing::ValuesIn(k_default), TranscriptParamName());

// ---- boundary fixture -------------------------------------------------------

constexpr std::int64_t k_day = 86400;

json edge_image(const std::string& repo, std::vector<std::string> tags, std::uint64_t size, std::int64_t age,
                const std::string& digest) {
    json j = {{"namespace", "edge"}, {"repository", repo}, {"tags", std::move(tags)}, {"size", size},
              {"age_seconds", age}, {"digest", digest}};
    j["report"] = {{"status", "OK"}, {"vulnerabilities", json::array()}, {"configuration_issues", json::array()}};
    return j;
}

std::string digest_of(char c) { return "sha256:" + std::string(64, c); }

// The default fixture whose first account holds, in namespace edge, images at
// the size and age limits, with names that test the sort order.
std::string write_edge_fixture(const std::string& path) {
    std::ifstream in(std::string(CR_SOURCE_DIR) + "/emulator/fixtures/default.json");
    json fixture = json::parse(in);
    json& account = fixture["accounts"][0];
    account["namespaces"] = json::array({"edge"});
    json images = json::array();
    images.push_back(edge_image("Zeta", {"1"}, 0, 90, digest_of('1')));
    images.push_back(edge_image("alpha", {"9"}, 10, 3 * k_day + 3600, digest_of('2')));
    images.push_back(edge_image("alpha", {"10"}, 9, 45, digest_of('3')));
    images.push_back(edge_image("app-a", {"latest"}, 999, 14 * k_day, digest_of('4')));
    images.push_back(edge_image("app/b", {"1"}, 1000, 20 * k_day, digest_of('5')));
    images.push_back(edge_image("big", {"1"}, 999999, 400 * k_day, digest_of('6')));
    images.push_back(edge_image("big", {"2"}, 1000000, 540 * k_day, digest_of('7')));
    images.push_back(edge_image("big", {"3"}, 1500, 60 * k_day, "sha256:abc"));
    images.push_back(edge_image("big", {"4"}, 12345678, -(3 * k_day + 3600), "md5:0123456789abcdef"));
    images.push_back(edge_image("untagged", {}, 1, 1, digest_of('8')));
    json old = edge_image("old", {"1"}, 9223372036854775807ULL, 0, digest_of('9'));
    old.erase("age_seconds");
    old["created"] = 0;
    images.push_back(old);
    account["images"] = images;
    std::ofstream(path) << fixture.dump(2);
    return path;
}

const Transcript k_edges[] = {
    {.name = "SizesAgesAndOrder",
     .args = {"image-list"},
     .out = "Listing images...\n\n"
            "REPOSITORY             TAG      DIGEST         NAMESPACE   CREATED            SIZE      SECURITY STATUS   \n"
            "127.0.0.1/edge/Zeta    1        111111111111   edge        1 minute ago       0 B       No Issues   \n"
            "127.0.0.1/edge/alpha   10       333333333333   edge        4{*} seconds ago     9 B       No Issues   \n"
            "127.0.0.1/edge/alpha   9        222222222222   edge        3 days ago         10 B      No Issues   \n"
            "127.0.0.1/edge/app-a   latest   444444444444   edge        2 weeks ago        999 B     No Issues   \n"
            "127.0.0.1/edge/app/b   1        555555555555   edge        2 weeks ago        1.0 kB    No Issues   \n"
            "127.0.0.1/edge/big     1        666666666666   edge        1 year ago         1000 kB   No Issues   \n"
            "127.0.0.1/edge/big     2        777777777777   edge        2 years ago        1.0 MB    No Issues   \n"
            "127.0.0.1/edge/big     3        abc            edge        2 months ago       1.5 kB    No Issues   \n"
            "127.0.0.1/edge/big     4        md5:01234567   edge        3 days from now    12 MB     No Issues   \n"
            "127.0.0.1/edge/old     1        999999999999   edge        a long while ago   9.2 EB    No Issues   \n"
            "\nOK\n"},
    {.name = "NoTruncKeepsEveryDigest",
     .args = {"image-list", "--no-trunc", "--format", "{{.Digest}}", "--restrict", "edge/big"},
     .out = "sha256:" + std::string(64, '6') + "\nsha256:" + std::string(64, '7') + "\nsha256:abc\nmd5:0123456789abcdef\n"},
};

class ImageEdgesE2E : public TranscriptTest<ImageEdgesE2E> {
public:
    static SandboxOptions sandbox_options(const TempHome& dir) {
        SandboxOptions options;
        options.fixture = write_edge_fixture(dir.Path() + "/edge-fixture.json");
        return options;
    }
};

TEST_P(ImageEdgesE2E, Transcript) { runner().run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(EdgeFixture, ImageEdgesE2E, ::testing::ValuesIn(k_edges), TranscriptParamName());

}  // namespace
}  // namespace cr::test
