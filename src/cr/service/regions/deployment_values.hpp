#pragma once
// Every fixed value of this deployment: hosts, markers, built-in lists, links,
// client credentials defaults and the User-Agent. Everything else (code and
// tests) reads these constants; nobody keeps a copy of the strings.
//
// All domains are under the reserved `.example` top-level domain on purpose:
// a token must never reach a host that someone else owns.
#include <cr/framework/auth/iam_defaults.hpp>

#include <array>
#include <string_view>

namespace cr::svc {

// ---- Domains and hosts -----------------------------------------------------

inline constexpr std::string_view k_platform_domain = "ostrelcloud.example";
inline constexpr std::string_view k_registry_domain = "ocr.example";
inline constexpr std::string_view k_global_registry_host = "registry.ostrelcloud.example";

// Where the regions document is downloaded from.
inline constexpr std::string_view RegistryRegionsURL =
    "https://registry.ostrelcloud.example/static/qrxregions/";

// Default of the "registry-endpoint" setting (staging registry API endpoint).
inline constexpr std::string_view k_staging_registry_endpoint =
    "https://registry.stage1.ostrelcloud.example/api";

// `IsStage`: the host API endpoint contains one of these.
inline constexpr std::array<std::string_view, 2> k_staging_markers = {
    "stage1.ostrelcloud.example",
    "test.ostrelcloud.example",
};

// ---- Built-in regions list -------------------------------------------------

struct DefaultRegion {
    std::string_view name;
    std::array<std::string_view, 3> aliases;  // empty entries are unused
    std::array<std::string_view, 2> registry_urls;  // empty entries are unused
    std::string_view primary_domain;
    bool hidden;
};

// In this order; the first row (us-south) is the fallback region.
inline constexpr std::array<DefaultRegion, 6> DefaultRegionList = {{
    {"us-south", {"ng", "dallas", "usa"},
     {"registry.us-south.ostrelcloud.example", "us.ocr.example"}, "ostrelcloud.example", false},
    {"uk-south", {"eu-gb", "london", "uk"},
     {"registry.eu-gb.ostrelcloud.example", "uk.ocr.example"}, "ostrelcloud.example", false},
    {"eu-central", {"eu-de", "frankfurt", "germany"},
     {"registry.eu-de.ostrelcloud.example", "de.ocr.example"}, "ostrelcloud.example", false},
    {"ap-south", {"au-syd", "sydney", "australia"},
     {"registry.au-syd.ostrelcloud.example", "au.ocr.example"}, "ostrelcloud.example", false},
    {"international", {"global", "", ""},
     {"registry.ostrelcloud.example", "ocr.example"}, "ostrelcloud.example", false},
    {"ap-north", {"jp-tok", "japan", "tokyo"},
     {"jp.ocr.example", ""}, "ocr.example", true},
}};

// ---- Development endpoints of the `api` command ----------------------------

struct DevelopmentEndpoint {
    std::array<std::string_view, 2> names;  // exact names; empty entries are unused
    std::string_view host_fragment;         // matched inside a host name
    std::string_view endpoint;
};

// In the order they are tried.
inline constexpr std::array<DevelopmentEndpoint, 6> k_development_endpoints = {{
    {{"dev", ""}, "dev.ostrelcloud", "https://registry.dev.ostrelcloud.example/api"},
    {{"qrxdev", "devqrx"}, "dev.ocr", "https://dev.ocr.example/api"},
    {{"prestage", ""}, "prestage.ostrelcloud", "https://registry.prestage.ostrelcloud.example/api"},
    {{"qrxpre", "preqrx"}, "pre.ocr", "https://pre.ocr.example/api"},
    {{"stage", ""}, "stage1.ostrelcloud", "https://registry.stage1.ostrelcloud.example/api"},
    {{"qrxstg", "stgqrx"}, "stg.ocr", "https://stg.ocr.example/api"},
}};

// ---- Other values ----------------------------------------------------------

// Terms link of the pricing plans.
inline constexpr std::string_view DocLink = "https://ostrelcloud.example/terms/container-registry-plans";

// The provider's public repositories are listed with the image reference
// parser, which sits below this layer: lib::repositoryreference::OstrelPublicRepositories.

// Example references in usage and help texts.
inline constexpr std::string_view k_example_image_reference =
    "registry.ostrelcloud.example/namespace/image:latest";  // image-rm, image-inspect
inline constexpr std::string_view k_example_va_image_reference =
    "registry.ostrelcloud.example/ostrel-node:latest";  // vulnerability-assessment
inline constexpr std::string_view k_example_chartmuseum_uri = "http://localhost:8080";

// OAuth client credentials of the IAM token requests: settings whose defaults
// are these, overridable by the environment variables below.
// (The values live with the token service, which sits below this layer.)
using fw::k_iam_client_id_default;
using fw::k_iam_client_secret_default;
using fw::k_iam_client_id_env;
using fw::k_iam_client_secret_env;

// Default UAA client identifier written into a new CF file.
inline constexpr std::string_view k_uaa_client_id_default = "vx";

// Address of the `CF-Community` plug-in repository entry of a new CF file.
inline constexpr std::string_view k_cf_community_repo_url = "https://plugins.cloudfoundry.org";

// ---- Identification --------------------------------------------------------

inline constexpr std::string_view k_plugin_version = "0.1.341";

#if defined(__x86_64__)
#define CR_BUILD_ARCH "amd64"
#elif defined(__aarch64__)
#define CR_BUILD_ARCH "arm64"
#elif defined(__i386__)
#define CR_BUILD_ARCH "386"
#else
#define CR_BUILD_ARCH "unknown"
#endif

// Operating system and processor of this build, as "<os> <arch>".
inline constexpr std::string_view k_build_platform = "linux " CR_BUILD_ARCH;

// User-Agent of every registry and scanning-service request.
inline constexpr std::string_view k_user_agent = "Velmora-CR-CLI/0.1.341 (linux " CR_BUILD_ARCH ")";

}  // namespace cr::svc
