// Test helper around the cr-sandbox emulator: start it on free ports, talk to its
// /_sandbox/ admin interface, and write a VELMORA_HOME that points the plug-in at it.
//
//   cr::test::Sandbox sandbox;                       // starts <build>/cr-sandbox
//   cr::test::TempHome home;                         // tests/support/run_exe.hpp
//   cr::test::RunOptions run;
//   run.env = sandbox.write_home(home.Path());       // logged in, regions cached
//   run.home = home.Path();
//   auto result = cr::test::RunPlugin({"namespace-list"}, run);
//   auto seen = sandbox.requests();                  // what the plug-in sent
//
// Every function throws std::runtime_error on failure (the sandbox did not start,
// the admin interface answered with an error), so a test fails with a clear message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cr::test {

// Account ids of the default fixture (emulator/fixtures/default.json).
inline constexpr const char* k_sandbox_account = "7f3c1d9e2b4a4c8e9d0f1a2b3c4d5e6f";
inline constexpr const char* k_sandbox_account_name = "Mara Lindqvist's Account";
inline constexpr const char* k_sandbox_other_account = "2c9e8b7a6f5d4e3c2b1a0f9e8d7c6b5a";
// Refresh token accepted for the default account, and the IAM client credentials.
inline constexpr const char* k_sandbox_refresh_token = "sandbox-refresh-mara";
inline constexpr const char* k_sandbox_client_id = "vx";
inline constexpr const char* k_sandbox_client_secret = "vx";

struct SandboxOptions {
  std::string fixture;                    // fixture file; empty = the built-in default
  int generate_images = 0;                // --generate-images N
  std::string chartmuseum_user;           // basic authentication of the ChartMuseum port
  std::string chartmuseum_password;
  std::vector<std::string> extra_args;    // passed to cr-sandbox as they are
};

// One request the sandbox received (admin requests are not recorded).
struct ReceivedRequest {
  std::uint64_t seq = 0;
  std::string method;
  std::string path;                          // without the query
  std::string query;                         // raw query text, without '?'
  std::map<std::string, std::string> headers;  // names in lower case; last value wins
  std::uint64_t body_size = 0;
  std::string body;                          // first 64 KiB of the body
  int status = 0;                            // status the sandbox answered (0 = dropped)
  std::string header(const std::string& lower_name) const;
};

// A fault for the next `count` requests whose method and path match.
// `path` is matched exactly, or as a prefix when it ends with '*'; `method` "*" matches any.
struct Fault {
  enum class Action { Respond, Drop, Truncate };
  std::string method = "*";
  std::string path;
  int count = 1;
  Action action = Action::Respond;
  int status = 500;                          // respond: status of the answer
  // respond: the body as given (may be empty); none = a JSON error body of the API
  // (code CRG0001E and a request-id for 5xx statuses)
  std::optional<std::string> body;
  std::string content_type = "application/json";
  int delay_ms = 0;                          // wait before acting (also with status 0: delay only)
  bool delay_only = false;                   // only delay, then serve the request normally
};

// One entry of a build context as the sandbox received it (the body is not kept).
struct ReceivedTarEntry {
  std::string name;                          // as in the header (long names resolved)
  unsigned mode = 0;                         // permission bits as sent, e.g. 0644
  std::uint64_t size = 0;
  char type = '0';                           // tar type flag: '0' file, '5' folder, '2' link
};

// The build context of the last build request, read while it arrived.
struct ReceivedBuildContext {
  std::uint64_t bytes = 0;                   // body bytes received
  bool complete = false;                     // a whole tar archive, end blocks included
  std::string error;                         // why the sandbox stopped reading, if it did
  std::vector<ReceivedTarEntry> entries;     // in the order received
};

// The next request matching `method` and `path` gets `status` and `body` (none:
// the API's JSON error body).
inline Fault respond(std::string method, std::string path, int status,
                     std::optional<std::string> body = std::nullopt) {
  Fault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  f.body = std::move(body);
  return f;
}

// Tokens issued through the admin interface.
struct SandboxTokens {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;                    // "Bearer"
};

struct HomeOptions {
  std::string account = k_sandbox_account;   // empty = no targeted account
  bool logged_in = true;                     // false: IAMToken left empty
  int token_lifetime_s = 3600;               // 0 = the access token is already expired
  std::string region = "us-south";           // host region (Region key)
  std::string locale = "en_US";
  bool cache_regions = true;                 // store the regions document in the plug-in settings
};

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // https://127.0.0.1:<port>: registry API at /api/v1, scanning service at /api/v3,
  // IAM at /identity/token, regions document at /static/qrxregions/.
  const std::string& base_url() const { return m_base_url; }
  // 127.0.0.1:<port>, the host named in the regions document.
  std::string registry_host() const;
  // Host part of image references the sandbox returns (127.0.0.1: no port, so that
  // repository:tag texts hold exactly one colon).
  std::string image_host() const { return "127.0.0.1"; }
  int port() const { return m_port; }
  // Process id of the running cr-sandbox (its children are its registry).
  int pid() const { return m_pid; }
  // http://127.0.0.1:<port>: ChartMuseum (/health, /api/charts) and the admin interface.
  const std::string& http_url() const { return m_http_url; }
  int http_port() const { return m_http_port; }
  // PEM file of the sandbox's certificate authority (for SSL_CERT_FILE).
  const std::string& ca_file() const { return m_ca_file; }

  // Admin interface.
  void reset();                                            // state, requests and faults
  void inject(const Fault& fault);
  void clear_faults();
  std::vector<ReceivedRequest> requests();                 // oldest first
  void clear_requests();
  SandboxTokens issue_tokens(const std::string& account, int lifetime_s);
  std::string state_json();                                // the whole state, fixture format
  void set_message(const std::string& message);            // message of the day; "" = none
  // The context of the last build request; none when no build was received since the
  // start or the last reset.
  std::optional<ReceivedBuildContext> last_build_context();
  // Shows credentials through the admin interface (the ready line's admin field);
  // every admin call below sends it.
  const std::string& admin_token() const { return m_admin_token; }
  // Raw admin call on the plain HTTP port; returns the body, throws on a non-2xx status.
  std::string admin(const std::string& method, const std::string& path,
                    const std::string& body = "");

  // The regions document the sandbox serves (JSON text).
  std::string regions_document();

  // Writes <home>/.velmora/{config.json,.cf/config.json,plugins/container-registry/config.json}
  // and returns the environment to run the plug-in with (fits RunOptions::env):
  // VELMORA_HOME, SSL_CERT_FILE, NO_PROXY/no_proxy for loopback, and the proxy
  // variables removed.
  std::map<std::string, std::optional<std::string>> write_home(const std::string& home,
                                                               const HomeOptions& options = {});

  void stop();

 private:
  int m_pid = -1;
  int m_stdin_fd = -1;
  int m_port = 0;
  int m_http_port = 0;
  std::string m_base_url;
  std::string m_http_url;
  std::string m_ca_file;
  std::string m_admin_token;
};

// Minimal HTTP/1.1 exchange over plain TCP with 127.0.0.1:port (no TLS); used for the
// admin interface and ChartMuseum checks. Returns the status, fills `body`.
int http_exchange(int port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers,
                  const std::string& request_body, std::string& body);

}  // namespace cr::test
