#include "service.hpp"

#include "util.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>

namespace cr::emu {
namespace {

constexpr std::uint64_t k_unlimited = ~std::uint64_t{0};
// Quotas are held and returned in bytes; requests to change them give megabytes.
constexpr std::uint64_t k_megabyte = 1024 * 1024;
// The limits of the free plan, in megabytes.
constexpr std::uint64_t k_free_traffic_mb = 5120;
constexpr std::uint64_t k_free_store_mb = 512;

// English texts of the server's error identifiers.
const std::map<std::string, std::string>& server_texts() {
  static const std::map<std::string, std::string> texts = {
      {"CRG0001E", "An internal server error occurred. Try again later."},
      {"CRG0002E", "You are not authorized to access the specified namespace."},
      {"CRG0003E",
       "Your request did not include an Ostrel Cloud bearer token.\nSet the Authorization header "
       "of your request to a valid Ostrel Cloud or IAM bearer token. Run 'ostrelcloud iam "
       "oauth-tokens' to get your token."},
      {"CRG0007E",
       "Your request did not include a target Account.\nSet the Account header of your request "
       "to your account ID. Run 'ostrelcloud cr info' to get the ID of the target account."},
      {"CRG0009E", "You are not authorized to access the specified account."},
      {"CRG0011E", "You were not authorized to complete this operation."},
      {"CRG0012E",
       "The Ostrel Cloud account you are logged in to is suspended. To re-activate your account, "
       "contact Ostrel Cloud support."},
      {"CRG0014E",
       "An error occurred when authenticating your request with Ostrel Cloud.\nClear your "
       "browser cookies, log in to Ostrel Cloud, and try your request again."},
      {"CRG0015E", "The requested API is currently disabled."},
      {"CRN0003E",
       "The requested namespace is already in use in this registry.\nChoose a different "
       "namespace."},
      {"CRN0007E",
       "The requested namespace is not valid.\nChoose a valid namespace value. Namespaces must "
       "be between 4 and 30 characters long, and contain lowercase letters, numbers, hyphens, "
       "and underscores only. Namespaces must start and end with a letter or number."},
      {"CRN0008E", "The requested namespace is blacklisted.\nChoose a different namespace value."},
      {"CRN0009E",
       "Your account has reached the maximum number of allowed namespaces.\nDelete one or more "
       "namespaces and retry."},
      {"CRI0001I",
       "No namespaces were found for the targeted account.\nAdd a namespace or target a "
       "different account.\nAlternatively, specify the option to include Ostrel-provided public "
       "images."},
      {"CRI0101E", "The supplied image name was invalid.\nCorrect the image name, and try again."},
      {"CRI0103E",
       "The image was not found.\nCorrect the image name or digest reference, and try again."},
      {"CRI0105E",
       "No vulnerability scan was found for your image.\nCorrect the image name or try again "
       "later."},
      {"CRT0010E",
       "The token description is too long. Token descriptions must be less than 200 characters "
       "long.\nTry again with a shorter token description."},
      {"CRT0102E", "The token was not found.\nCorrect the token ID, and try again."},
      {"CRQ0103E",
       "The requested 'Storage' quota exceeds the pricing plan limit.\nThe limit is 512 "
       "megabytes."},
      {"CRQ0104E",
       "The requested 'Traffic' quota exceeds the pricing plan limit.\nThe limit is 5120 "
       "megabytes."},
      {"CRQ0105E", "The requested quota document is not valid."},
      {"CRQ0106E", "The requested authorization options document is not valid."},
      {"CRQ0303E", "You cannot downgrade your pricing plan."},
      {"CRQ0304E", "You cannot upgrade to the Standard plan as an Ostrel Cloud Trial user."},
      {"CRQ0305E", "The requested plan document is not valid."},
      {"CRQ0306E", "The pricing plan name provided is not valid."},
      {"CRQ0308E", "You cannot disable IAM Authorization."},
  };
  return texts;
}

HttpResponse json_response(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

HttpResponse no_content() {
  HttpResponse r;
  r.status = 204;
  r.content_type.clear();
  return r;
}

// The API's error body: code, message, rc and, on 5xx answers, request-id.
HttpResponse api_error(int status, const std::string& code, const std::string& message = "") {
  Json body;
  body["code"] = code;
  std::string text = message;
  if (text.empty()) {
    auto it = server_texts().find(code);
    text = it != server_texts().end() ? it->second : code;
  }
  body["message"] = text;
  body["rc"] = status;
  if (status >= 500) {
    body["request-id"] = random_hex(16);
  }
  return json_response(status, body);
}

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct ImageRef {
  std::string ns;
  std::string repo;
  std::string tag;
  std::string digest;
};

// Parses [host/]namespace/repository[:tag][@digest] (or a public repository alone).
bool parse_ref(const std::string& text, ImageRef& out) {
  if (text.empty() || text.size() > 512) {
    return false;
  }
  std::string rest = text;
  auto at = rest.find('@');
  if (at != std::string::npos) {
    out.digest = rest.substr(at + 1);
    rest = rest.substr(0, at);
    static const RE2 digest_re("sha256:[a-f0-9]{1,64}");
    if (!RE2::FullMatch(out.digest, digest_re)) {
      return false;
    }
  }
  std::vector<std::string> parts = split(rest, '/');
  if (parts.size() >= 2 && (parts[0].find('.') != std::string::npos ||
                            parts[0].find(':') != std::string::npos || parts[0] == "localhost")) {
    parts.erase(parts.begin());
  }
  if (parts.empty()) {
    return false;
  }
  std::string& last = parts.back();
  auto colon = last.find(':');
  if (colon != std::string::npos) {
    out.tag = last.substr(colon + 1);
    last = last.substr(0, colon);
    static const RE2 tag_re("[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}");
    if (!RE2::FullMatch(out.tag, tag_re)) {
      return false;
    }
  }
  static const RE2 component_re("[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*");
  for (const auto& p : parts) {
    if (!RE2::FullMatch(p, component_re)) {
      return false;
    }
  }
  if (parts.size() == 1) {
    out.repo = parts[0];
  } else {
    out.ns = parts[0];
    std::string repo;
    for (size_t i = 1; i < parts.size(); ++i) {
      repo += (i > 1 ? "/" : "") + parts[i];
    }
    out.repo = repo;
  }
  if (out.tag.empty() && out.digest.empty()) {
    out.tag = "latest";
  }
  return true;
}

bool valid_namespace(const std::string& ns) {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{2,28}[a-z0-9]$");
  return RE2::FullMatch(ns, re);
}

std::int64_t json_i64(const Json& j, const char* key, std::int64_t def = 0) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) {
    return def;
  }
  return it->get<std::int64_t>();
}

std::uint64_t json_u64(const Json& j, const char* key, std::uint64_t def = 0) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) {
    return def;
  }
  if (it->is_number_unsigned()) {
    return it->get<std::uint64_t>();
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  double d = it->get<double>();
  return d >= 1.8e19 ? k_unlimited : (d < 0 ? 0 : static_cast<std::uint64_t>(d));
}

std::string json_str(const Json& j, const char* key, const std::string& def = "") {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return def;
  }
  return it->get<std::string>();
}

bool json_bool(const Json& j, const char* key, bool def = false) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) {
    return def;
  }
  return it->get<bool>();
}

std::vector<std::string> json_strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) {
        out.push_back(v.get<std::string>());
      }
    }
  }
  return out;
}

std::string rfc3339(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Requests

std::string HttpRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool HttpRequest::has_param(const std::string& name) const { return params.count(name) > 0; }

std::string percent_decode(const std::string& text, bool plus_is_space, bool* ok) {
  std::string out;
  out.reserve(text.size());
  if (ok != nullptr) {
    *ok = true;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
        i += 2;
        continue;
      }
      if (ok != nullptr) {
        *ok = false;
      }
      out.push_back(c);
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool split_path(const std::string& raw_path, std::vector<std::string>& segments) {
  segments.clear();
  std::vector<std::string> parts = split(raw_path, '/');
  bool all_ok = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 && parts[i].empty()) {
      continue;
    }
    bool ok = true;
    segments.push_back(percent_decode(parts[i], false, &ok));
    all_ok = all_ok && ok;
  }
  return all_ok;
}

std::multimap<std::string, std::string> parse_form(const std::string& text) {
  std::multimap<std::string, std::string> out;
  for (const auto& pair : split(text, '&')) {
    if (pair.empty()) {
      continue;
    }
    auto eq = pair.find('=');
    std::string k = percent_decode(pair.substr(0, eq), true);
    std::string v = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// State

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
  std::map<std::string, std::string> charts;  // name-version -> digest
  std::string token_key;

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

namespace {

Image image_from_json(const Json& j, std::int64_t start) {
  Image im;
  im.ns = json_str(j, "namespace");
  im.repo = json_str(j, "repository");
  if (im.repo.empty()) {
    throw std::runtime_error("fixture: an image has no repository");
  }
  im.tags = json_strings(j, "tags");
  im.size = json_u64(j, "size", 0);
  if (j.contains("created")) {
    im.created = json_i64(j, "created");
  } else {
    im.created = start - json_i64(j, "age_seconds", 86400);
  }
  im.digest = json_str(j, "digest");
  if (im.digest.empty()) {
    im.digest = "sha256:" + sha256_hex(im.ns + "/" + im.repo + "#" + std::to_string(im.created));
  }
  im.id = json_str(j, "id");
  if (im.id.empty()) {
    im.id = "sha256:" + sha256_hex("config:" + im.digest);
  }
  im.os = json_str(j, "os", "linux");
  im.architecture = json_str(j, "architecture", "amd64");
  if (j.contains("labels") && j["labels"].is_object()) im.labels = j["labels"];
  if (j.contains("config") && j["config"].is_object()) im.config = j["config"];
  im.layers = json_strings(j, "layers");
  if (im.layers.empty()) {
    for (int i = 0; i < 3; ++i) {
      im.layers.push_back("sha256:" + sha256_hex(im.digest + "layer" + std::to_string(i)));
    }
  }
  if (j.contains("report") && j["report"].is_object()) {
    im.report = j["report"];
    // A scanned image always has a scan time: without a usable one, it was scanned
    // scan_age_seconds (an hour by default) before the start.
    if (!im.report.contains("scan_time") || !im.report["scan_time"].is_number_integer() ||
        im.report["scan_time"].get<std::int64_t>() <= 0) {
      im.report["scan_time"] = start - json_i64(im.report, "scan_age_seconds", 3600);
      im.report.erase("scan_age_seconds");
    }
    if (!im.report.contains("id")) {
      im.report["id"] = sha256_hex("report" + im.digest).substr(0, 32);
    }
  }
  return im;
}

Json image_to_json(const Image& im) {
  Json j;
  if (!im.ns.empty()) j["namespace"] = im.ns;
  j["repository"] = im.repo;
  j["tags"] = im.tags;
  j["digest"] = im.digest;
  j["id"] = im.id;
  j["size"] = im.size;
  j["created"] = im.created;
  j["os"] = im.os;
  j["architecture"] = im.architecture;
  j["labels"] = im.labels;
  j["config"] = im.config;
  j["layers"] = im.layers;
  if (!im.report.is_null()) j["report"] = im.report;
  return j;
}

}  // namespace

Service::Service(Json fixture, ServiceOptions options)
    : m_fixture(std::move(fixture)), m_options(std::move(options)) {
  load(m_fixture);
}

Service::~Service() = default;

void Service::load(const Json& f) {
  if (!f.is_object()) {
    throw std::runtime_error("fixture: the top level must be a JSON object");
  }
  auto st = std::make_unique<State>();
  std::int64_t start = now_s();
  st->token_key = random_hex(32);
  if (f.contains("iam")) {
    const Json& iam = f["iam"];
    st->client_id = json_str(iam, "client_id", "vx");
    st->client_secret = json_str(iam, "client_secret", "vx");
    st->token_lifetime = static_cast<int>(json_i64(iam, "access_token_lifetime", 3600));
  }
  if (f.contains("users") && f["users"].is_array()) {
    for (const auto& u : f["users"]) {
      std::string id = json_str(u, "id", "user" + std::to_string(st->users.size()));
      st->users[id] = json_strings(u, "accounts");
      for (const auto& rt : json_strings(u, "refresh_tokens")) {
        st->refresh_tokens[rt] = id;
      }
    }
  }
  st->message = json_str(f, "message");
  if (f.contains("regions") && f["regions"].is_array()) {
    for (const auto& r : f["regions"]) {
      Region reg;
      reg.name = json_str(r, "name");
      reg.aliases = json_strings(r, "aliases");
      reg.hidden = json_bool(r, "hidden");
      reg.disabled = json_bool(r, "api_disabled");
      if (reg.name.empty()) {
        throw std::runtime_error("fixture: a region has no name");
      }
      st->regions.push_back(std::move(reg));
    }
  }
  for (const auto& b : json_strings(f, "blocked_namespaces")) {
    st->blocked_namespaces.insert(b);
  }
  if (f.contains("exemption_types") && f["exemption_types"].is_array()) {
    st->exemption_types = f["exemption_types"];
  }
  if (f.contains("accounts") && f["accounts"].is_array()) {
    for (const auto& a : f["accounts"]) {
      Account acc;
      acc.id = json_str(a, "id");
      if (acc.id.empty()) {
        throw std::runtime_error("fixture: an account has no id");
      }
      acc.name = json_str(a, "name");
      acc.plan = json_str(a, "plan", "Free");
      acc.iam_authz = json_bool(a, "iam_authz");
      acc.suspended = json_bool(a, "suspended");
      acc.trial = json_bool(a, "trial");
      acc.namespace_limit = static_cast<std::size_t>(json_u64(a, "namespace_limit", 100));
      if (a.contains("quotas") && a["quotas"].is_object()) {
        const Json& q = a["quotas"];
        if (q.contains("limit")) {
          acc.limit_traffic = json_u64(q["limit"], "traffic", acc.limit_traffic);
          acc.limit_store = json_u64(q["limit"], "store", acc.limit_store);
        }
        acc.has_usage = q.contains("usage") && q["usage"].is_object();
        if (acc.has_usage) {
          acc.usage_traffic = json_u64(q["usage"], "traffic");
          acc.usage_store = json_u64(q["usage"], "store");
        }
      }
      acc.namespaces = json_strings(a, "namespaces");
      if (a.contains("images") && a["images"].is_array()) {
        for (const auto& im : a["images"]) {
          acc.images.push_back(image_from_json(im, start));
        }
      }
      if (a.contains("tokens") && a["tokens"].is_array()) {
        for (const auto& t : a["tokens"]) {
          Token tok;
          tok.id = json_str(t, "id", uuid4());
          tok.description = json_str(t, "description");
          tok.expiry = json_i64(t, "expiry");
          tok.readonly = json_bool(t, "readonly");
          tok.value = json_str(t, "token");
          tok.encrypted = json_str(t, "encrypted_token");
          if (tok.value.empty()) {
            // Also for an encrypted token: the service decrypts it when asked for it.
            tok.value = make_jwt({{"jti", tok.id}, {"iss", "cr-sandbox"}, {"sub", acc.id}},
                                 st->token_key);
          }
          acc.tokens.push_back(std::move(tok));
        }
      }
      if (a.contains("exemptions") && a["exemptions"].is_array()) {
        for (const auto& e : a["exemptions"]) {
          Exemption ex;
          ex.type = json_str(e, "issue_type");
          ex.issue = json_str(e, "issue_id");
          const Json scope = e.contains("scope") ? e["scope"] : Json::object();
          ex.ns = json_str(scope, "namespace");
          ex.repo = json_str(scope, "repository");
          ex.tag = json_str(scope, "tag");
          acc.exemptions.push_back(std::move(ex));
        }
      }
      st->accounts.push_back(std::move(acc));
    }
  }
  if (f.contains("public_images") && f["public_images"].is_array()) {
    for (const auto& im : f["public_images"]) {
      st->public_images.push_back(image_from_json(im, start));
    }
  }
  // Generated images for benchmarks: spread over the first account's namespaces.
  if (m_options.generate_images > 0 && !st->accounts.empty()) {
    Account& acc = st->accounts.front();
    if (acc.namespaces.empty()) {
      acc.namespaces.push_back("bench-images");
    }
    static const char* statuses[] = {"OK", "FAIL", "WARN", "UNSUPPORTED", "INCOMPLETE"};
    for (int i = 0; i < m_options.generate_images; ++i) {
      Json j;
      j["namespace"] = acc.namespaces[static_cast<size_t>(i) % acc.namespaces.size()];
      j["repository"] = "gen-app-" + std::to_string(i / 4);
      j["tags"] = Json::array({"v" + std::to_string(i % 4) + ".0." + std::to_string(i)});
      j["size"] = 1000000 + (static_cast<std::uint64_t>(i) * 7919u) % 90000000;
      j["age_seconds"] = 60 + (i * 3607) % (400 * 86400);
      Json report;
      report["status"] = statuses[i % 5];
      report["vulnerabilities"] = Json::array();
      if (i % 5 == 1) {
        report["vulnerabilities"].push_back(
            {{"cve_id", "CVE-2026-" + std::to_string(10000 + i)},
             {"summary", "Generated vulnerability"},
             {"security_notices", Json::array()}});
      }
      report["configuration_issues"] = Json::array();
      j["report"] = report;
      acc.images.push_back(image_from_json(j, start));
    }
  }
  m_state = std::move(st);
}

void Service::reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  load(m_fixture);
}

Json Service::state() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const State& st = *m_state;
  Json f;
  f["iam"] = {{"client_id", st.client_id},
              {"client_secret", st.client_secret},
              {"access_token_lifetime", st.token_lifetime}};
  Json users = Json::array();
  for (const auto& [id, accounts] : st.users) {
    Json u{{"id", id}, {"accounts", accounts}, {"refresh_tokens", Json::array()}};
    for (const auto& [rt, user] : st.refresh_tokens) {
      if (user == id) u["refresh_tokens"].push_back(rt);
    }
    users.push_back(u);
  }
  f["users"] = users;
  f["message"] = st.message;
  Json regions = Json::array();
  for (const auto& r : st.regions) {
    regions.push_back({{"name", r.name},
                       {"aliases", r.aliases},
                       {"hidden", r.hidden},
                       {"api_disabled", r.disabled}});
  }
  f["regions"] = regions;
  f["blocked_namespaces"] = st.blocked_namespaces;
  f["exemption_types"] = st.exemption_types;
  Json accounts = Json::array();
  for (const auto& a : st.accounts) {
    Json j;
    j["id"] = a.id;
    j["name"] = a.name;
    j["plan"] = a.plan;
    j["iam_authz"] = a.iam_authz;
    j["suspended"] = a.suspended;
    j["trial"] = a.trial;
    j["namespace_limit"] = a.namespace_limit;
    j["quotas"]["limit"] = {{"traffic", a.limit_traffic}, {"store", a.limit_store}};
    if (a.has_usage) {
      j["quotas"]["usage"] = {{"traffic", a.usage_traffic}, {"store", a.usage_store}};
    }
    j["namespaces"] = a.namespaces;
    j["images"] = Json::array();
    for (const auto& im : a.images) j["images"].push_back(image_to_json(im));
    j["tokens"] = Json::array();
    for (const auto& t : a.tokens) {
      Json tj{{"id", t.id}, {"description", t.description}, {"expiry", t.expiry},
              {"readonly", t.readonly}};
      if (!t.value.empty()) tj["token"] = t.value;
      if (!t.encrypted.empty()) tj["encrypted_token"] = t.encrypted;
      j["tokens"].push_back(tj);
    }
    j["exemptions"] = Json::array();
    for (const auto& e : a.exemptions) {
      j["exemptions"].push_back({{"issue_type", e.type},
                                 {"issue_id", e.issue},
                                 {"scope",
                                  {{"namespace", e.ns}, {"repository", e.repo}, {"tag", e.tag}}}});
    }
    accounts.push_back(j);
  }
  f["accounts"] = accounts;
  f["public_images"] = Json::array();
  for (const auto& im : st.public_images) f["public_images"].push_back(image_to_json(im));
  return f;
}

std::string Service::regions_document() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Json doc = Json::array();
  for (const auto& r : m_state->regions) {
    Json j;
    j["name"] = r.name;
    j["registryUrls"] = Json::array({m_options.registry_host});
    j["aliases"] = r.aliases;
    j["primaryDomain"] = m_options.registry_host;
    if (r.hidden) j["hidden"] = true;
    doc.push_back(j);
  }
  return doc.dump();
}

bool Service::issue_tokens(const std::string& account, int lifetime_s, Json& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  State& st = *m_state;
  std::string user;
  for (const auto& [id, accounts] : st.users) {
    if (std::find(accounts.begin(), accounts.end(), account) != accounts.end()) {
      user = id;
      break;
    }
  }
  if (user.empty()) {
    return false;
  }
  std::int64_t exp = now_s() + lifetime_s;
  if (lifetime_s <= 0) {
    exp = now_s() - 1;
  }
  std::string access = make_jwt({{"iss", "cr-sandbox-iam"}, {"sub", user}, {"exp", exp},
                                 {"jti", uuid4()}},
                                st.token_key);
  st.access_tokens[access] = {user, exp};
  std::string refresh = "sandbox-refresh-" + random_hex(16);
  st.refresh_tokens[refresh] = user;
  out = {{"access_token", access},
         {"refresh_token", refresh},
         {"token_type", "Bearer"},
         {"expires_in", lifetime_s},
         {"expiration", exp}};
  return true;
}

// ---------------------------------------------------------------------------------------
// Request handling

namespace {

struct Ctx {
  const HttpRequest& req;
  Service::State& st;
  const ServiceOptions& opt;
  Account* account = nullptr;
};

std::string full_ref(const ServiceOptions& opt, const Image& im, const std::string& tail) {
  std::string s = opt.image_host + "/";
  if (!im.ns.empty()) s += im.ns + "/";
  return s + im.repo + tail;
}

bool exemption_applies(const Exemption& e, const Image& im, const std::string& tag) {
  if (!e.ns.empty() && e.ns != im.ns) return false;
  if (!e.repo.empty() && e.repo != im.repo) return false;
  if (!e.tag.empty()) {
    if (tag.empty()) {
      return std::find(im.tags.begin(), im.tags.end(), e.tag) != im.tags.end();
    }
    return e.tag == tag;
  }
  return true;
}

bool is_exempt(const Account* acc, const Image& im, const std::string& tag,
               const std::string& type, const std::string& issue) {
  if (acc == nullptr) return false;
  for (const auto& e : acc->exemptions) {
    if (e.type == type && e.issue == issue && exemption_applies(e, im, tag)) return true;
  }
  return false;
}

struct Counts {
  int active_vulns = 0;
  int exempt_vulns = 0;
  int active_config = 0;
  int exempt_config = 0;
};

// The report of an image as the scanning service returns it, with the account's
// exemptions applied.
Json render_report(const Account* acc, const Image& im, const std::string& tag, Counts& c,
                   bool counts_only = false) {
  Json out;
  if (im.report.is_null()) {
    out["id"] = "";
    // Queued for scanning since it was pushed.
    out["scan_time"] = im.created;
    out["status"] = "UNSCANNED";
    out["vulnerabilities"] = Json::array();
    out["configuration_issues"] = Json::array();
    return out;
  }
  const Json& r = im.report;
  out["id"] = json_str(r, "id");
  out["scan_time"] = json_i64(r, "scan_time");
  std::string status = json_str(r, "status", "OK");
  out["status"] = status;
  Json vulns = Json::array();
  if (r.contains("vulnerabilities") && r["vulnerabilities"].is_array()) {
    for (const auto& v : r["vulnerabilities"]) {
      Json o;
      std::string cve = json_str(v, "cve_id");
      bool cve_exempt = is_exempt(acc, im, tag, "cve", cve);
      Json notices = Json::array();
      int exempt_n = 0;
      int total_n = 0;
      if (v.contains("security_notices") && v["security_notices"].is_array()) {
        for (const auto& n : v["security_notices"]) {
          std::string nid = json_str(n, "notice_id");
          bool nex = is_exempt(acc, im, tag, "sn", nid);
          ++total_n;
          exempt_n += nex ? 1 : 0;
          if (counts_only) continue;
          Json no;
          no["notice_id"] = nid;
          no["notice"] = json_str(n, "notice");
          no["notice_exempt"] = nex;
          no["summary"] = json_str(n, "summary");
          Json pkgs = Json::array();
          if (n.contains("vulnerable_packages") && n["vulnerable_packages"].is_array()) {
            for (const auto& p : n["vulnerable_packages"]) {
              pkgs.push_back({{"description", json_str(p, "description")},
                              {"corrective_action", json_str(p, "corrective_action")},
                              {"fix_version", json_str(p, "fix_version")},
                              {"installed_version", json_str(p, "installed_version")},
                              {"package_name", json_str(p, "package_name")}});
            }
          }
          no["vulnerable_packages"] = pkgs;
          notices.push_back(no);
        }
      }
      std::string es = "active";
      if (cve_exempt || (total_n > 0 && exempt_n == total_n)) {
        es = "exempt";
      } else if (exempt_n > 0) {
        es = "partial";
      }
      o["cve_id"] = cve;
      o["summary"] = json_str(v, "summary");
      o["cve_exempt"] = cve_exempt;
      o["exempt_status"] = es;
      o["security_notice_count"] = total_n - exempt_n;
      o["exempt_security_notice_count"] = exempt_n;
      o["total_security_notice_count"] = total_n;
      o["security_notices"] = notices;
      vulns.push_back(o);
      (es == "exempt" ? c.exempt_vulns : c.active_vulns) += 1;
    }
  }
  out["vulnerabilities"] = vulns;
  Json issues = Json::array();
  if (r.contains("configuration_issues") && r["configuration_issues"].is_array()) {
    for (const auto& ci : r["configuration_issues"]) {
      std::string type = json_str(ci, "type");
      bool ex = is_exempt(acc, im, tag, "configuration", type);
      Json o;
      o["type"] = type;
      o["exempt"] = ex;
      o["description"] = json_str(ci, "description");
      o["corrective_action"] = json_str(ci, "corrective_action");
      o["meta"] = ci.contains("meta") && ci["meta"].is_object() ? ci["meta"] : Json::object();
      issues.push_back(o);
      (ex ? c.exempt_config : c.active_config) += 1;
    }
  }
  out["configuration_issues"] = issues;
  if (status == "OK" || status == "WARN" || status == "FAIL") {
    int active = c.active_vulns + c.active_config;
    int exempt = c.exempt_vulns + c.exempt_config;
    out["status"] = active > 0 ? "FAIL" : (exempt > 0 ? "WARN" : "OK");
  }
  return out;
}

Json image_list_item(const Ctx& c, const Account* acc, const Image& im) {
  Counts counts;
  Json report = render_report(acc, im, "", counts, true);
  std::string status = report["status"].get<std::string>();
  Json j;
  j["Id"] = im.id;
  j["ParentId"] = "";
  Json tags = Json::array();
  for (const auto& t : im.tags) tags.push_back(full_ref(c.opt, im, ":" + t));
  j["DigestTags"] = Json::object();
  j["DigestTags"][im.digest] = tags;
  j["RepoTags"] = tags;
  j["RepoDigests"] = Json::array({full_ref(c.opt, im, "@" + im.digest)});
  j["Created"] = im.created;
  j["Size"] = im.size;
  j["VirtualSize"] = im.size;
  j["Labels"] = im.labels.empty() ? Json(nullptr) : im.labels;
  std::string vulnerable;
  if (status == "FAIL") {
    vulnerable = "true";
  } else if (status == "OK" || status == "WARN") {
    vulnerable = "false";
  } else if (status == "UNSUPPORTED") {
    vulnerable = "Unsupported OS";
  }
  j["Vulnerable"] = vulnerable;
  j["VulnerabilityCount"] = counts.active_vulns;
  j["ConfigurationIssueCount"] = counts.active_config;
  j["IssueCount"] = counts.active_vulns + counts.active_config;
  j["ExemptIssueCount"] = counts.exempt_vulns + counts.exempt_config;
  return j;
}

Json config_record(const Json& src) {
  Json c;
  c["Hostname"] = json_str(src, "Hostname", "");
  c["Domainname"] = json_str(src, "Domainname", "");
  c["User"] = json_str(src, "User", "");
  c["AttachStdin"] = false;
  c["AttachStdout"] = false;
  c["AttachStderr"] = false;
  if (src.contains("ExposedPorts") && src["ExposedPorts"].is_object() &&
      !src["ExposedPorts"].empty()) {
    c["ExposedPorts"] = src["ExposedPorts"];
  }
  c["Tty"] = false;
  c["OpenStdin"] = false;
  c["StdinOnce"] = false;
  c["Env"] = src.contains("Env") ? src["Env"] : Json(nullptr);
  c["Cmd"] = src.contains("Cmd") ? src["Cmd"] : Json(nullptr);
  if (src.contains("Healthcheck")) c["Healthcheck"] = src["Healthcheck"];
  c["Image"] = json_str(src, "Image", "");
  c["Volumes"] = src.contains("Volumes") ? src["Volumes"] : Json(nullptr);
  c["WorkingDir"] = json_str(src, "WorkingDir", "");
  c["Entrypoint"] = src.contains("Entrypoint") ? src["Entrypoint"] : Json(nullptr);
  c["OnBuild"] = src.contains("OnBuild") ? src["OnBuild"] : Json(nullptr);
  c["Labels"] = src.contains("Labels") ? src["Labels"] : Json(nullptr);
  if (src.contains("StopSignal")) c["StopSignal"] = src["StopSignal"];
  return c;
}

Json inspection(const Image& im) {
  Json j;
  j["Id"] = im.id;
  j["Parent"] = "";
  j["Comment"] = "";
  j["Created"] = rfc3339(im.created);
  j["Container"] = "";
  j["ContainerConfig"] = config_record(im.config);
  j["DockerVersion"] = "";
  j["Author"] = json_str(im.config, "Author", "");
  Json cfg = config_record(im.config);
  if (cfg["Labels"].is_null() && !im.labels.empty()) cfg["Labels"] = im.labels;
  j["Config"] = cfg;
  j["Architecture"] = im.architecture;
  j["Os"] = im.os;
  j["Size"] = im.size;
  j["VirtualSize"] = im.size;
  j["RootFS"] = {{"Type", "layers"}, {"Layers", im.layers}};
  return j;
}

std::string join_segments(const std::vector<std::string>& segs, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to && i < segs.size(); ++i) {
    if (i > from) s += "/";
    s += segs[i];
  }
  return s;
}

// Finds the image that `ref` names among `images`; `tag_out` is the matched tag.
Image* find_image(std::vector<Image>& images, const ImageRef& ref) {
  for (auto& im : images) {
    if (im.ns != ref.ns || im.repo != ref.repo) continue;
    if (!ref.digest.empty() && im.digest != ref.digest) continue;
    if (ref.digest.empty() &&
        std::find(im.tags.begin(), im.tags.end(), ref.tag) == im.tags.end()) {
      continue;
    }
    return &im;
  }
  return nullptr;
}

// ---- IAM

HttpResponse iam_error(int status, const std::string& code, const std::string& message,
                       const std::string& details = "") {
  Json j{{"errorCode", code}, {"errorMessage", message}};
  if (!details.empty()) j["errorDetails"] = details;
  return json_response(status, j);
}

HttpResponse handle_iam(Ctx& c) {
  const HttpRequest& req = c.req;
  std::string auth = req.header("authorization");
  std::string expected = "Basic " + base64(c.st.client_id + ":" + c.st.client_secret);
  if (auth != expected) {
    return iam_error(401, "VXNIM0400E", "Invalid client credentials",
                     "The OAuth client identifier or secret in the Authorization header is not "
                     "valid.");
  }
  std::string ct = req.header("content-type");
  if (ct.rfind("application/x-www-form-urlencoded", 0) != 0) {
    return iam_error(400, "VXNIM0109E", "Unsupported content type",
                     "The request must be form encoded.");
  }
  auto form = parse_form(req.body);
  auto get = [&](const char* k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  std::string grant = get("grant_type");
  if (grant != "refresh_token") {
    return iam_error(400, "VXNIM0103E", "Unsupported grant type",
                     "The grant type '" + grant + "' is not supported.");
  }
  auto it = c.st.refresh_tokens.find(get("refresh_token"));
  if (get("refresh_token").empty() || it == c.st.refresh_tokens.end()) {
    return iam_error(400, "VXNIM0407E", "Provided refresh token is invalid");
  }
  std::string user = it->second;
  std::int64_t exp = now_s() + c.st.token_lifetime;
  std::string access = make_jwt(
      {{"iss", "cr-sandbox-iam"}, {"sub", user}, {"exp", exp}, {"jti", uuid4()}}, c.st.token_key);
  c.st.access_tokens[access] = {user, exp};
  std::string refresh = "sandbox-refresh-" + random_hex(16);
  c.st.refresh_tokens[refresh] = user;
  return json_response(200, {{"access_token", access},
                             {"refresh_token", refresh},
                             {"token_type", "Bearer"},
                             {"expires_in", c.st.token_lifetime},
                             {"expiration", exp},
                             {"scope", "ostrel openid"}});
}

// ---- authentication of API requests

bool authenticate(Ctx& c, HttpResponse& err) {
  std::string auth = c.req.header("authorization");
  if (auth.empty()) {
    err = api_error(400, "CRG0003E");
    return false;
  }
  std::string token = auth;
  if (auth.rfind("Bearer ", 0) == 0 || auth.rfind("bearer ", 0) == 0) {
    token = auth.substr(7);
  }
  auto it = c.st.access_tokens.find(token);
  if (it == c.st.access_tokens.end() || it->second.expires <= now_s()) {
    err = api_error(401, "CRG0014E");
    return false;
  }
  std::string region = c.req.header("x-region");
  for (const auto& r : c.st.regions) {
    bool match = r.name == region || (region == "global" && r.name == "international") ||
                 std::find(r.aliases.begin(), r.aliases.end(), region) != r.aliases.end();
    if (match && r.disabled) {
      err = api_error(403, "CRG0015E");
      return false;
    }
  }
  std::string account = c.req.header("account");
  if (account.empty()) {
    err = api_error(400, "CRG0007E");
    return false;
  }
  const auto& allowed = c.st.users[it->second.user];
  c.account = c.st.account(account);
  if (c.account == nullptr ||
      std::find(allowed.begin(), allowed.end(), account) == allowed.end()) {
    err = api_error(401, "CRG0009E");
    return false;
  }
  if (c.account->suspended) {
    err = api_error(403, "CRG0012E");
    return false;
  }
  return true;
}

bool owns(const Account* acc, const std::string& ns) {
  return acc != nullptr &&
         std::find(acc->namespaces.begin(), acc->namespaces.end(), ns) != acc->namespaces.end();
}

// ---- registry API (/api/v1)

HttpResponse registry(Ctx& c, const std::vector<std::string>& s) {
  const std::string& m = c.req.method;
  Account& acc = *c.account;
  const std::string what = s.size() > 2 ? s[2] : "";

  if (what == "namespaces") {
    if (s.size() == 3 && m == "GET") {
      Json list = Json::array();
      std::vector<std::string> sorted = acc.namespaces;
      std::sort(sorted.begin(), sorted.end());
      for (const auto& n : sorted) list.push_back(n);
      return json_response(200, list);
    }
    if (s.size() == 4 && (m == "PUT" || m == "DELETE")) {
      const std::string& ns = s[3];
      if (!valid_namespace(ns)) return api_error(400, "CRN0007E");
      if (m == "PUT") {
        if (owns(&acc, ns)) return json_response(200, {{"namespace", ns}});
        if (c.st.blocked_namespaces.count(ns) > 0) return api_error(403, "CRN0008E");
        if (c.st.namespace_owner(ns) != nullptr) return api_error(409, "CRN0003E");
        if (acc.namespaces.size() >= acc.namespace_limit) return api_error(403, "CRN0009E");
        acc.namespaces.push_back(ns);
        return json_response(201, {{"namespace", ns}});
      }
      if (!owns(&acc, ns)) return api_error(403, "CRG0002E");
      acc.namespaces.erase(std::remove(acc.namespaces.begin(), acc.namespaces.end(), ns),
                           acc.namespaces.end());
      acc.images.erase(std::remove_if(acc.images.begin(), acc.images.end(),
                                      [&](const Image& im) { return im.ns == ns; }),
                       acc.images.end());
      acc.exemptions.erase(std::remove_if(acc.exemptions.begin(), acc.exemptions.end(),
                                          [&](const Exemption& e) { return e.ns == ns; }),
                           acc.exemptions.end());
      return no_content();
    }
  }

  if (what == "images") {
    if (s.size() == 3 && m == "GET") {
      bool ostrel = c.req.param("includeOstrel") == "true";
      std::string ns = c.req.param("namespace");
      std::string repo = c.req.param("repository");
      if (acc.namespaces.empty() && !ostrel) return api_error(404, "CRI0001I");
      Json list = Json::array();
      for (const auto& im : acc.images) {
        if (!ns.empty() && im.ns != ns) continue;
        if (!repo.empty() && im.repo != repo) continue;
        list.push_back(image_list_item(c, &acc, im));
      }
      if (ostrel) {
        for (const auto& im : c.st.public_images) {
          if (!ns.empty() && im.ns != ns) continue;
          if (!repo.empty() && im.repo != repo) continue;
          list.push_back(image_list_item(c, &acc, im));
        }
      }
      return json_response(200, list);
    }
    if (s.size() >= 4) {
      bool inspect = m == "GET" && s.back() == "json" && s.size() >= 5;
      if (!inspect && m != "DELETE") return api_error(405, "CRG0011E", "Method not allowed.");
      std::string text = join_segments(s, 3, inspect ? s.size() - 1 : s.size());
      ImageRef ref;
      if (!parse_ref(text, ref)) return api_error(400, "CRI0101E");
      Image* im = nullptr;
      if (ref.ns.empty()) {
        if (inspect) im = find_image(c.st.public_images, ref);
      } else if (owns(&acc, ref.ns)) {
        im = find_image(acc.images, ref);
      } else if (c.st.namespace_owner(ref.ns) != nullptr) {
        return api_error(403, "CRG0002E");
      }
      if (im == nullptr) return api_error(404, "CRI0103E");
      if (inspect) return json_response(200, inspection(*im));
      if (ref.ns.empty()) return api_error(403, "CRG0002E");
      std::string untagged;
      if (!ref.digest.empty()) {
        untagged = full_ref(c.opt, *im, "@" + im->digest);
        im->tags.clear();
      } else {
        untagged = full_ref(c.opt, *im, ":" + ref.tag);
        im->tags.erase(std::remove(im->tags.begin(), im->tags.end(), ref.tag), im->tags.end());
      }
      if (im->tags.empty()) {
        std::string digest = im->digest;
        acc.images.erase(std::remove_if(acc.images.begin(), acc.images.end(),
                                        [&](const Image& x) { return x.digest == digest; }),
                         acc.images.end());
      }
      return json_response(200, {{"Untagged", untagged}});
    }
  }

  if (what == "tokens") {
    if (s.size() == 3 && m == "GET") {
      Json list = Json::array();
      for (const auto& t : acc.tokens) {
        Json j;
        j["_id"] = t.id;
        j["owner"] = acc.id;
        j["token"] = t.encrypted.empty() ? t.value : "";
        if (!t.encrypted.empty()) j["encrypted_token"] = t.encrypted;
        if (t.expiry != 0) j["expiry"] = t.expiry;
        if (!t.description.empty()) j["secondary_owner"] = t.description;
        if (t.readonly) j["readonly"] = true;
        list.push_back(j);
      }
      return json_response(200, {{"tokens", list}});
    }
    if (s.size() == 3 && m == "POST") {
      std::string desc = c.req.param("secondaryOwner");
      if (desc.size() >= 200) return api_error(400, "CRT0010E");
      Token t;
      t.id = uuid4();
      t.description = desc;
      t.readonly = c.req.param("write") != "true";
      t.expiry = c.req.param("permanent") == "true" ? 0 : now_s() + 24LL * 3600;
      Json claims{{"jti", t.id}, {"iss", "cr-sandbox"}, {"sub", acc.id},
                  {"access", t.readonly ? "read" : "write"}, {"iat", now_s()}};
      if (t.expiry != 0) claims["exp"] = t.expiry;
      t.value = make_jwt(claims, c.st.token_key);
      acc.tokens.push_back(t);
      return json_response(200, {{"token", t.value}});
    }
    if (s.size() == 4 && (m == "GET" || m == "DELETE")) {
      auto it = std::find_if(acc.tokens.begin(), acc.tokens.end(),
                             [&](const Token& t) { return t.id == s[3]; });
      if (it == acc.tokens.end()) return api_error(404, "CRT0102E");
      if (m == "GET") {
        return json_response(200, {{"token", it->value}});
      }
      acc.tokens.erase(it);
      return no_content();
    }
  }

  if (what == "quotas" && s.size() == 3) {
    if (m == "GET") {
      Json j;
      if (acc.has_usage) j["usage"] = {{"traffic", acc.usage_traffic}, {"store", acc.usage_store}};
      j["limit"] = {{"traffic", acc.limit_traffic}, {"store", acc.limit_store}};
      return json_response(200, j);
    }
    if (m == "PATCH") {
      Json body = Json::parse(c.req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return api_error(400, "CRQ0105E");
      for (const char* key : {"traffic", "store"}) {
        if (body.contains(key) && !body[key].is_number_unsigned() &&
            !(body[key].is_number_integer() && body[key].get<std::int64_t>() >= 0)) {
          return api_error(400, "CRQ0105E");
        }
      }
      std::uint64_t traffic = json_u64(body, "traffic");
      std::uint64_t store = json_u64(body, "store");
      bool free_plan = acc.plan == "Free" || acc.plan == "free";
      if (free_plan && store > k_free_store_mb) return api_error(403, "CRQ0103E");
      if (free_plan && traffic > k_free_traffic_mb) return api_error(403, "CRQ0104E");
      // Megabytes to bytes; all bits set stays unlimited, and a number of megabytes
      // with no byte count is refused rather than wrapped.
      auto to_bytes = [](std::uint64_t mb, std::uint64_t& bytes) {
        if (mb == k_unlimited) {
          bytes = k_unlimited;
          return true;
        }
        if (mb > k_unlimited / k_megabyte) return false;
        bytes = mb * k_megabyte;
        return true;
      };
      std::uint64_t traffic_bytes = 0;
      std::uint64_t store_bytes = 0;
      if (!to_bytes(traffic, traffic_bytes) || !to_bytes(store, store_bytes)) {
        return api_error(400, "CRQ0105E");
      }
      // 0 leaves a quota as it is.
      if (traffic != 0) acc.limit_traffic = traffic_bytes;
      if (store != 0) acc.limit_store = store_bytes;
      return no_content();
    }
  }

  if (what == "plans" && s.size() == 3) {
    if (m == "GET") return json_response(200, {{"plan", acc.plan}});
    if (m == "PATCH") {
      Json body = Json::parse(c.req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("plan") ||
          !body["plan"].is_string()) {
        return api_error(400, "CRQ0305E");
      }
      std::string plan = body["plan"].get<std::string>();
      std::string lower = plan;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      std::string current = acc.plan;
      std::transform(current.begin(), current.end(), current.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (lower != "free" && lower != "standard") return api_error(403, "CRQ0306E");
      if (lower == "free" && current != "free") return api_error(403, "CRQ0303E");
      if (lower == "standard" && acc.trial) return api_error(403, "CRQ0304E");
      acc.plan = lower == "free" ? "Free" : "Standard";
      if (lower == "standard") {
        acc.limit_traffic = k_unlimited;
        acc.limit_store = k_unlimited;
      }
      return no_content();
    }
  }

  if (what == "auth" && s.size() == 3 && m == "PATCH") {
    Json body = Json::parse(c.req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("iam_authz") ||
        !body["iam_authz"].is_boolean()) {
      return api_error(400, "CRQ0106E");
    }
    bool on = body["iam_authz"].get<bool>();
    if (!on && acc.iam_authz) return api_error(403, "CRQ0308E");
    acc.iam_authz = acc.iam_authz || on;
    return no_content();
  }

  return api_error(404, "CRG0404E", "No such API operation: " + m + " " + c.req.raw_path);
}

// ---- scanning service (/api/v3)

HttpResponse va_error(int status, const std::string& code, const std::string& message) {
  return api_error(status, code, message);
}

// Parses an exemption scope text (namespace[/repository[:tag]], optionally with a
// registry host); an empty text is the account.
bool parse_scope(const std::string& text, Exemption& e) {
  if (text.empty()) return true;
  ImageRef ref;
  std::string t = text;
  bool has_tag = false;
  {
    auto slash = t.rfind('/');
    auto colon = t.rfind(':');
    has_tag = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  }
  if (!parse_ref(t, ref) || !ref.digest.empty()) return false;
  if (ref.ns.empty()) {
    // One segment: a namespace (or a public repository with a tag).
    if (has_tag) {
      e.repo = ref.repo;
      e.tag = ref.tag;
    } else {
      e.ns = ref.repo;
    }
    return true;
  }
  e.ns = ref.ns;
  e.repo = ref.repo;
  if (has_tag) e.tag = ref.tag;
  return true;
}

Json exemption_json(const Account& acc, const Exemption& e) {
  return {{"issue_type", e.type},
          {"issue_id", e.issue},
          {"account_id", acc.id},
          {"scope",
           {{"scope_type", e.scope_type()},
            {"namespace", e.ns},
            {"repository", e.repo},
            {"tag", e.tag}}}};
}

HttpResponse check_issue(const Ctx& c, const std::string& type, const std::string& id) {
  for (const auto& t : c.st.exemption_types) {
    if (json_str(t, "identifier") != type) continue;
    RE2 re(json_str(t, "validation_regex", ".*"));
    if (re.ok() && !RE2::FullMatch(id, re)) {
      return va_error(400, "CRX0002E",
                      "The issue ID '" + id + "' is not valid for the issue type '" + type + "'.");
    }
    return HttpResponse{0, "", "", {}};
  }
  return va_error(400, "CRX0001E", "The issue type '" + type + "' is not valid.");
}

HttpResponse scanning(Ctx& c, const std::vector<std::string>& s) {
  const std::string& m = c.req.method;
  Account& acc = *c.account;
  const std::string what = s.size() > 2 ? s[2] : "";

  if (what == "report" && s.size() >= 5 && s[3] == "image" && m == "GET") {
    ImageRef ref;
    if (!parse_ref(join_segments(s, 4, s.size()), ref)) return api_error(400, "CRI0101E");
    Image* im = nullptr;
    if (ref.ns.empty()) {
      im = find_image(c.st.public_images, ref);
    } else if (owns(&acc, ref.ns)) {
      im = find_image(acc.images, ref);
    } else if (c.st.namespace_owner(ref.ns) != nullptr) {
      return api_error(403, "CRG0002E");
    }
    if (im == nullptr) return api_error(404, "CRI0105E");
    Counts counts;
    return json_response(200, render_report(&acc, *im, ref.tag, counts));
  }

  if (what == "exemptions" && s.size() == 4 && s[3] == "account" && m == "GET") {
    Json list = Json::array();
    for (const auto& e : acc.exemptions) list.push_back(exemption_json(acc, e));
    return json_response(200, list);
  }

  if (what == "exempt" && s.size() == 4 && s[3] == "types" && m == "GET") {
    return json_response(200, c.st.exemption_types);
  }

  if (what == "exempt" && s.size() >= 4 && s[3] == "image") {
    // /exempt/image/<scope...>[/issue/<type>/<id>]
    bool issue = s.size() >= 7 && s[s.size() - 3] == "issue";
    if (!issue && m == "GET") {
      std::string scope_text = join_segments(s, 4, s.size());
      Exemption scope;
      if (!parse_scope(scope_text, scope)) {
        return va_error(400, "CRX0003E", "The scope '" + scope_text + "' is not valid.");
      }
      Json list = Json::array();
      for (const auto& e : acc.exemptions) {
        if (e.ns == scope.ns && e.repo == scope.repo && e.tag == scope.tag) {
          list.push_back(exemption_json(acc, e));
        }
      }
      return json_response(200, list);
    }
    if (issue && (m == "POST" || m == "DELETE")) {
      std::string scope_text = join_segments(s, 4, s.size() - 3);
      Exemption e;
      if (!parse_scope(scope_text, e)) {
        return va_error(400, "CRX0003E", "The scope '" + scope_text + "' is not valid.");
      }
      if (!e.ns.empty() && !owns(&acc, e.ns)) return api_error(403, "CRG0002E");
      e.type = s[s.size() - 2];
      e.issue = s[s.size() - 1];
      auto same = [&](const Exemption& x) {
        return x.type == e.type && x.issue == e.issue && x.ns == e.ns && x.repo == e.repo &&
               x.tag == e.tag;
      };
      auto it = std::find_if(acc.exemptions.begin(), acc.exemptions.end(), same);
      if (m == "POST") {
        HttpResponse bad = check_issue(c, e.type, e.issue);
        if (bad.status != 0) return bad;
        if (it != acc.exemptions.end()) {
          return va_error(409, "CRX0004E", "The exemption already exists.");
        }
        acc.exemptions.push_back(e);
        return json_response(201, exemption_json(acc, e));
      }
      if (it == acc.exemptions.end()) {
        return va_error(404, "CRX0005E", "The exemption was not found.");
      }
      acc.exemptions.erase(it);
      return no_content();
    }
  }
  return api_error(404, "CRG0404E", "No such API operation: " + m + " " + c.req.raw_path);
}

// ---- ChartMuseum

HttpResponse chartmuseum(Ctx& c, const std::vector<std::string>& s) {
  const std::string& m = c.req.method;
  if (s.size() == 1 && s[0] == "health" && m == "GET") {
    return json_response(200, {{"healthy", true}});
  }
  if (s.size() == 2 && s[0] == "api" && s[1] == "charts") {
    if (!c.opt.chartmuseum_user.empty()) {
      std::string expected =
          "Basic " + base64(c.opt.chartmuseum_user + ":" + c.opt.chartmuseum_password);
      if (c.req.header("authorization") != expected) {
        HttpResponse r = json_response(401, {{"error", "unauthorized"}});
        r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"ChartMuseum\"");
        return r;
      }
    }
    if (m == "GET") {
      Json list = Json::object();
      for (const auto& [key, digest] : c.st.charts) list[key] = digest;
      return json_response(200, list);
    }
    if (m == "POST") {
      std::string name;
      std::string version;
      std::string error;
      if (!chart_identity(c.req.body, name, version, error)) {
        return json_response(400, {{"error", error}});
      }
      std::string key = name + "-" + version;
      if (c.st.charts.count(key) > 0) {
        return json_response(409, {{"error", "file already exists"}});
      }
      c.st.charts[key] = "sha256:" + sha256_hex(c.req.body);
      return json_response(201, {{"saved", true}});
    }
  }
  return json_response(404, {{"error", "not found"}});
}

}  // namespace

HttpResponse Service::handle(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(m_mutex);
  try {
    return handle_locked(request);
  } catch (const std::exception& e) {
    return api_error(500, "CRG0001E");
  }
}

HttpResponse Service::handle_locked(const HttpRequest& req) {
  Ctx c{req, *m_state, m_options};
  const auto& s = req.segments;
  const std::string& m = req.method;

  if (!req.https) {
    if (!s.empty() && (s[0] == "health" || (s[0] == "api" && s.size() == 2 && s[1] == "charts"))) {
      return chartmuseum(c, s);
    }
    return json_response(404, {{"error", "not found"},
                               {"message", "The plain HTTP port serves ChartMuseum only."}});
  }
  if (s.size() >= 2 && s[0] == "static" && s[1] == "qrxregions" &&
      (s.size() == 2 || (s.size() == 3 && s[2].empty())) && m == "GET") {
    HttpResponse r;
    r.body = [&] {
      Json doc = Json::array();
      for (const auto& rg : m_state->regions) {
        Json j;
        j["name"] = rg.name;
        j["registryUrls"] = Json::array({m_options.registry_host});
        j["aliases"] = rg.aliases;
        j["primaryDomain"] = m_options.registry_host;
        if (rg.hidden) j["hidden"] = true;
        doc.push_back(j);
      }
      return doc.dump();
    }();
    return r;
  }
  if (s.size() == 2 && s[0] == "identity" && s[1] == "token") {
    if (m != "POST") return iam_error(405, "VXNIM0405E", "Method not allowed");
    return handle_iam(c);
  }
  if (s.size() >= 2 && s[0] == "api" && (s[1] == "v1" || s[1] == "v3")) {
    if (s[1] == "v1" && s.size() == 3 && s[2] == "messages" && m == "GET") {
      if (m_state->message.empty()) return api_error(404, "CRG0404E", "No message.");
      return json_response(200, Json(m_state->message));
    }
    HttpResponse err;
    if (!authenticate(c, err)) return err;
    return s[1] == "v1" ? registry(c, s) : scanning(c, s);
  }
  return api_error(404, "CRG0404E", "No such API operation: " + m + " " + req.raw_path);
}

// ---------------------------------------------------------------------------------------
// Builds

std::unique_ptr<BuildSession> Service::start_build(const HttpRequest& req, HttpResponse& error) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Ctx c{req, *m_state, m_options};
  if (!authenticate(c, error)) return nullptr;
  std::string t = req.param("t");
  if (t.empty()) {
    error = api_error(400, "CRB0001E",
                      "A build needs a tag: the image reference to build, such as "
                      "namespace/repository:tag.");
    return nullptr;
  }
  ImageRef ref;
  if (!parse_ref(t, ref) || ref.ns.empty() || !ref.digest.empty()) {
    error = api_error(400, "CRI0101E");
    return nullptr;
  }
  if (!owns(c.account, ref.ns)) {
    error = api_error(403, "CRG0002E");
    return nullptr;
  }
  std::map<std::string, std::string> args;
  std::vector<std::string> nulls;
  std::string raw = req.param("buildargs");
  if (!raw.empty() && raw != "null") {
    Json j = Json::parse(raw, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      error = api_error(400, "CRB0002E", "The build arguments are not a valid JSON object.");
      return nullptr;
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it->is_string()) {
        args[it.key()] = it->get<std::string>();
      } else if (it->is_null()) {
        nulls.push_back(it.key());
      } else {
        error = api_error(400, "CRB0002E", "The build arguments are not a valid JSON object.");
        return nullptr;
      }
    }
  }
  std::string dockerfile = req.param("dockerfile");
  if (dockerfile.empty()) dockerfile = "Dockerfile";
  return std::make_unique<BuildSession>(*this, c.account->id, ref.ns, ref.repo, ref.tag,
                                        dockerfile, req.param("nocache") == "true",
                                        req.param("pull") == "true", std::move(args),
                                        std::move(nulls));
}

void Service::register_build(const std::string& account, const std::string& ns,
                             const std::string& repo, const std::string& tag,
                             const std::string& id, const std::string& digest,
                             std::uint64_t size, const Json& config) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Account* acc = m_state->account(account);
  if (acc == nullptr) return;
  for (auto& im : acc->images) {
    if (im.ns == ns && im.repo == repo) {
      im.tags.erase(std::remove(im.tags.begin(), im.tags.end(), tag), im.tags.end());
    }
  }
  acc->images.erase(std::remove_if(acc->images.begin(), acc->images.end(),
                                   [](const Image& im) { return im.tags.empty(); }),
                    acc->images.end());
  Image im;
  im.ns = ns;
  im.repo = repo;
  im.tags = {tag};
  im.id = id;
  im.digest = digest;
  im.size = size;
  im.created = now_s();
  im.config = config;
  for (int i = 0; i < 2; ++i) {
    im.layers.push_back("sha256:" + sha256_hex(digest + "layer" + std::to_string(i)));
  }
  // A new image is queued for scanning.
  im.report = {{"id", sha256_hex("report" + digest).substr(0, 32)},
               {"scan_time", now_s()},
               {"status", "INCOMPLETE"},
               {"vulnerabilities", Json::array()},
               {"configuration_issues", Json::array()}};
  acc->images.push_back(std::move(im));
}

bool Service::build_cache_insert(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state->build_cache.insert(key).second;
}

void Service::build_cache_erase(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state->build_cache.erase(key);
}

bool Service::find_account(const std::string& account, std::string& id, std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& a : m_state->accounts) {
    if (account.empty() || a.id == account) {
      id = a.id;
      name = a.name;
      return true;
    }
  }
  return false;
}

void Service::set_message(const std::string& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state->message = message;
}

void Service::set_registry_host(const std::string& host) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_options.registry_host = host;
}

Json Service::default_fixture() { return Json::parse(default_fixture_text()); }

}  // namespace cr::emu
