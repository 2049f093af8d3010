// Transcripts of the image commands (image-list, image-inspect, image-rm): the
// built plug-in run against cr-sandbox, one table row per scenario, the user's
// whole view compared. The first suite runs over the default fixture; the second
// over a fixture of images chosen for the size, age, digest and sort-order
// boundaries of the list.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/expected_texts.hpp"
#include "support/transcript.hpp"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace cr::test {
namespace {

using nlohmann::json;

// An image list answer with one record whose only name is `name`.
Fault list_answer(const std::string& name) {
    return respond("GET", "/api/v1/images", 200,
                   R"([{"Id":"sha256:1","DigestTags":{"sha256:0123456789abcdef":[")" + name +
                       R"("]},"Created":0,"Size":1,"Vulnerable":"false","IssueCount":0}])");
}

const std::string k_usage_image_list = UsageFailure(
    "NAME:\n"
    "image-list - List your images in Ostrel Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud cr image-list "
    "[--format FORMAT | --quiet | -q] [--restrict RESTRICTION] [--include-ostrel] [--no-trunc]\n\nOPTIONS:\n"
    "   --format value    Optional: Formats the command output by using the specified Go template.\n"
    "   --restrict value  Optional: Restricts the command output to a specified namespace or namespace and "
    "repository. For example 'namespace' or 'namespace/repository'.\n"
    "   --no-trunc        Optional: Does not truncate the output.\n"
    "   --quiet, -q       Optional: Reduces the output to display essential elements only.\n"
    "   --include-ostrel  Optional: Includes Ostrel-provided public images in the image list output.\n\n");
const std::string k_usage_image_inspect = UsageFailure(
    "NAME:\n"
    "image-inspect - Inspect one or more images in Ostrel Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud cr "
    "image-inspect [--format FORMAT] IMAGE [IMAGE...]\nIMAGE is the name of an image to inspect.\nIMAGE must be in "
    "the format <REPOSITORY>:<TAG>, for example: registry.ostrelcloud.example/namespace/image:latest\n\nOPTIONS:\n"
    "   --format value  Optional: Formats the command output by using the specified Go template.\n\n");
const std::string k_usage_image_rm = UsageFailure(
    "NAME:\n"
    "image-rm - Delete one or more images from Ostrel Cloud Container Registry.\n\nUSAGE:\n   ostrelcloud cr "
    "image-rm IMAGE [IMAGE...]\nIMAGE is the name of an image to delete.\nIMAGE must be in the format "
    "<REPOSITORY>:<TAG>, for example: registry.ostrelcloud.example/namespace/image:latest\n\n");

// ---- the default fixture ----------------------------------------------------

const Transcript k_default[] = {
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
    // A registry host with a port: the tag is what follows the last ':' after the last '/'.
    {.name = "ImageListNameWithRegistryPort",
     .args = {"image-list", "-q"},
     .faults = {list_answer("127.0.0.1:5000/ns/app:1")},
     .out = "127.0.0.1:5000/ns/app:1\n"},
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
