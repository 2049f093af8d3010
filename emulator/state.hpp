// The services' state in memory: accounts with their namespaces, images, tokens and
// exemptions, the IAM users and tokens, regions, public images and charts. Read from a
// fixture (fixture.cpp) and changed by the requests; guarded by the Service's lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image_ref.hpp"
#include "json_fields.hpp"
#include "service.hpp"

namespace cr::emu {

constexpr std::uint64_t k_unlimited = ~std::uint64_t{0};
// Quotas are held and returned in bytes; requests to change them give megabytes.
constexpr std::uint64_t k_megabyte = 1024 * 1024;
// The limits of the free plan, in megabytes.
constexpr std::uint64_t k_free_traffic_mb = 5120;
constexpr std::uint64_t k_free_store_mb = 512;

struct Image {
    std::string ns;
    std::string repo;
    std::string id;
    std::string digest;
    std::vector<std::string> tags;
    std::uint64_t size = 0;
    std::int64_t created = 0;
    std::string os = "linux";
    std::string architecture = "amd64";
    Json labels = Json::object();
    Json config = Json::object();
    std::vector<std::string> layers;
    Json report;  // null: never scanned
    // Pushed through the registry: the host:port of its references (else the
    // service's image host), and its manifest as stored, to tag it again after an untag.
    std::string host;
    std::string manifest;
    std::string manifest_type;
};

struct Token {
    std::string id;
    std::string description;
    std::string value;
    std::string encrypted;
    std::int64_t expiry = 0;
    bool readonly = false;
};

struct Exemption {
    std::string type;
    std::string issue;
    std::string ns;
    std::string repo;
    std::string tag;
    std::string scope_type() const {
        if (!tag.empty()) return "image";
        if (!repo.empty()) return "repository";
        if (!ns.empty()) return "namespace";
        return "account";
    }
};

struct Account {
    std::string id;
    std::string name;
    std::string plan = "Free";
    bool iam_authz = false;
    bool suspended = false;
    bool trial = false;
    std::size_t namespace_limit = 100;
    std::uint64_t limit_traffic = k_free_traffic_mb * k_megabyte;
    std::uint64_t limit_store = k_free_store_mb * k_megabyte;
    std::uint64_t usage_traffic = 0;
    std::uint64_t usage_store = 0;
    bool has_usage = true;
    std::vector<std::string> namespaces;
    std::vector<Image> images;
    std::vector<Token> tokens;
    std::vector<Exemption> exemptions;
};

struct Region {
    std::string name;
    std::vector<std::string> aliases;
    bool hidden = false;
    bool disabled = false;
};

struct AccessToken {
    std::string user;
    std::int64_t expires = 0;
};

// A bearer token of the registry protocol that the sandbox issued: what it grants, and
// what must still hold when it is used (the refresh token or registry token it was
// issued for, the namespaces of its accounts).
struct RegistryGrant {
    std::int64_t expires = 0;
    std::vector<std::string> accounts;
    std::string refresh_token;   // issued for an IAM refresh token
    std::string token_id;        // issued for a registry token
    std::string token_account;
    bool internal = false;       // the sandbox's own requests
    std::map<std::string, std::set<std::string>> access;  // repository -> actions
};

// Work for the backing registry that an API request leaves, done once the state's lock
// is released: delete a manifest, and put it back under the tags it keeps.
struct BackendOp {
    std::string repository;  // ns/repo
    std::string digest;
    std::string manifest;
    std::string manifest_type;
    std::vector<std::string> keep_tags;
};

struct Service::State {
    std::string client_id = "vx";
    std::string client_secret = "vx";
    int token_lifetime = 3600;
    std::map<std::string, std::vector<std::string>> users;  // user id -> accounts
    std::map<std::string, std::string> refresh_tokens;      // refresh token -> user id
    std::map<std::string, AccessToken> access_tokens;
    std::string message;
    std::vector<Region> regions;
    std::set<std::string> blocked_namespaces;
    std::vector<Account> accounts;
    std::vector<Image> public_images;
    Json exemption_types = Json::array();
    std::set<std::string> build_cache;
    std::map<std::string, std::string> charts;       // name-version -> digest
    std::map<std::string, std::string> chart_files;  // name-version -> the archive uploaded
    std::string token_key;
    std::map<std::string, RegistryGrant> registry_grants;  // bearer token -> grant
    std::vector<BackendOp> backend_ops;                    // pending, see BackendOp

    Account* account(const std::string& id) {
        for (auto& a : accounts) {
            if (a.id == id) return &a;
        }
        return nullptr;
    }
    Account* namespace_owner(const std::string& ns) {
        for (auto& a : accounts) {
            if (std::find(a.namespaces.begin(), a.namespaces.end(), ns) != a.namespaces.end()) {
                return &a;
            }
        }
        return nullptr;
    }
};

// Whether `acc` (may be null) owns the namespace `ns`.
bool owns(const Account* acc, const std::string& ns);
// Finds the image that `ref` names among `images`; null when none does.
Image* find_image(std::vector<Image>& images, const ImageRef& ref);

}  // namespace cr::emu
