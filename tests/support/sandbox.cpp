/*
 * Starts the cr-sandbox server as a child process and drives it for tests over plain HTTP on
 * loopback. The constructor waits for one line on the child's standard output and takes the
 * addresses, CA file and admin token from it; the later calls depend on those values. Most
 * operations are JSON requests sent through `admin`, which turns an answer outside 200 to 299 into
 * an exception. `write_home` combines the addresses with freshly issued tokens into configuration
 * files and the environment for a plug-in run. Stopping closes the child's standard input, waits,
 * and kills it if needed.
 */
#include <support/sandbox.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cr::test {
namespace {

using Json = nlohmann::ordered_json;

// Reads one byte at a time and returns the line without its newline. The time left is worked out
// before each poll, so a child that prints slowly cannot stretch the limit.
std::string read_first_line(int fd, int timeout_ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char c = 0;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      throw std::runtime_error("cr-sandbox did not print its address in time");
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    // A poll that ran out of time goes back to the top, where the deadline check throws.
    if (r <= 0) {
      continue;
    }
    ssize_t n = ::read(fd, &c, 1);
    // End of file here means that the child closed its output, usually by exiting; the partial
    // line goes into the message.
    if (n <= 0) {
      throw std::runtime_error("cr-sandbox exited before printing its address: " + line);
    }
    if (c == '\n') {
      return line;
    }
    line.push_back(c);
  }
}

// Finds " key=" with its leading space, so a key is not matched at the end of a longer word. The
// value runs to the next space, or to the end of the line with `to_end`. In "x url=U http=H",
// "url" gives "U". A missing key throws.
std::string field(const std::string& line, const std::string& key, bool to_end) {
  auto pos = line.find(" " + key + "=");
  if (pos == std::string::npos) {
    throw std::runtime_error("unexpected first line of cr-sandbox: " + line);
  }
  pos += key.size() + 2;
  if (to_end) {
    return line.substr(pos);
  }
  auto end = line.find(' ', pos);
  return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

int port_of(const std::string& url) {
  auto colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string to_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// Joins the chunks of a chunked HTTP body. For "4\r\nabcd\r\n0\r\n\r\n" the size line ends at 1,
// four bytes are copied from 3, and `pos` moves to 3 + 4 + 2 = 9, where the size 0 stops the loop.
std::string decode_chunked(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    auto eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) {
      break;
    }
    // Sizes are hexadecimal, and stoul stops at the first other character, so a chunk extension
    // after the size is ignored.
    size_t len = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (len == 0) {
      break;
    }
    out.append(raw, pos, len);
    pos += len + 2;
  }
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
  out.close();
  ::chmod(path.c_str(), 0600);
}

std::string rfc3339_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// `lower_name` must already be in lower case, as `requests` stores the names that way. A missing
// header and an empty one both give an empty string.
std::string ReceivedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Makes one request on a connection of its own and returns the status, with the answer's body in
// `body`. Because the request asks for "Connection: close", the answer is read until the stream
// ends rather than by its length. Failing to connect, to send or to get a complete head throws; an
// HTTP error status is returned like any other.
int http_exchange(int port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers,
                  const std::string& request_body, std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  // The 30 seconds apply to a single recv, not to the whole exchange.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
  }
  req += "Content-Length: " + std::to_string(request_body.size()) + "\r\n\r\n";
  req += request_body;
  if (!send_all(fd, req)) {
    ::close(fd);
    throw std::runtime_error("cannot send request to the sandbox");
  }
  std::string raw;
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long and its status begins at offset 9, so a shorter answer
  // cannot hold one.
  if (raw.size() < 12 || head_end == std::string::npos) {
    throw std::runtime_error("no HTTP answer from the sandbox on port " + std::to_string(port));
  }
  int status = std::atoi(raw.c_str() + 9);
  // Header names ignore case, so the search runs on a lower-case copy of the head; the body is cut
  // from the untouched text.
  std::string head = to_lower(raw.substr(0, head_end));
  body = raw.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    body = decode_chunked(body);
  }
  return status;
}

Sandbox::Sandbox(SandboxOptions options) {
  std::string exe = std::string(CR_BUILD_DIR) + "/cr-sandbox";
  // Port 0 lets the system choose free ports, so several sandboxes can run side by side; the real
  // numbers come back in the first line.
  std::vector<std::string> args{exe, "--port", "0", "--http-port", "0", "--exit-on-stdin-eof"};
  if (!options.fixture.empty()) {
    args.insert(args.end(), {"--fixture", options.fixture});
  }
  if (options.generate_images > 0) {
    args.insert(args.end(), {"--generate-images", std::to_string(options.generate_images)});
  }
  if (!options.chartmuseum_user.empty()) {
    args.insert(args.end(), {"--chartmuseum-user", options.chartmuseum_user,
                             "--chartmuseum-password", options.chartmuseum_password});
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  int out_pipe[2];
  int in_pipe[2];
  // Close-on-exec matters most for the writing end of `in_pipe`: a copy held by another child
  // would keep the sandbox's standard input open after `stop` closes it here.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  // posix_spawn returns the error number itself, so `rc` is used and not errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  }
  // Set before the wait for the address, because `stop` needs both values. When a constructor
  // throws, the destructor does not run, so the handler below has to call `stop` itself.
  m_pid = pid;
  m_stdin_fd = in_pipe[1];
  std::string line;
  try {
    line = read_first_line(out_pipe[0], 20000);
  } catch (...) {
    ::close(out_pipe[0]);
    stop();
    throw;
  }
  ::close(out_pipe[0]);
  m_base_url = field(line, "url", false);
  m_http_url = field(line, "http", false);
  // The CA file's path may hold spaces: it runs up to the admin token, the last field.
  m_admin_token = field(line, "admin", false);
  std::string ca = field(line, "ca", true);
  // With the rest of the line being "/tmp/a b/ca.pem admin=t1", cutting at " admin=" leaves
  // "/tmp/a b/ca.pem".
  m_ca_file = ca.substr(0, ca.rfind(" admin="));
  m_port = port_of(m_base_url);
  m_http_port = port_of(m_http_url);
}

Sandbox::~Sandbox() { stop(); }

// Works once: `m_pid` becomes -1 at the end, so a later call, such as the destructor's after an
// explicit stop, returns at once.
void Sandbox::stop() {
  if (m_pid <= 0) {
    return;
  }
  // Closing standard input asks the sandbox to stop (--exit-on-stdin-eof); it
  // then removes its temporary folder before it waits for requests in progress.
  if (m_stdin_fd >= 0) {
    ::close(m_stdin_fd);
    m_stdin_fd = -1;
  }
  int status = 0;
  bool exited = false;
  // Waits up to 500 times 20 ms, about 10 seconds. With WNOHANG, waitpid returns 0 while the child
  // still runs and its process number once it has been reaped.
  for (int i = 0; i < 500 && !exited; ++i) {
    exited = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
    if (!exited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!exited) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
  }
  m_pid = -1;
  // A sandbox that had to be killed, or died, cannot clean up: its folder goes here.
  const std::filesystem::path folder = std::filesystem::path(m_ca_file).parent_path();
  // The name check guards the recursive removal. If startup failed before the line was read,
  // `m_ca_file` is empty, the folder name is too, and nothing is removed.
  if (folder.filename().string().rfind("cr-sandbox-", 0) == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

std::string Sandbox::registry_host() const { return "127.0.0.1:" + std::to_string(m_port); }

// Sends an authorised request to the plain HTTP port and returns the answer's body. Since a status
// outside 200 to 299 throws with that body in the message, callers such as `reset` need no check
// of their own.
std::string Sandbox::admin(const std::string& method, const std::string& path,
                           const std::string& body) {
  std::string answer;
  int status = http_exchange(m_http_port, method, path,
                             {{"Content-Type", "application/json"},
                              {"Authorization", "Bearer " + m_admin_token}},
                             body, answer);
  if (status < 200 || status > 299) {
    throw std::runtime_error("sandbox admin " + method + " " + path + " answered " +
                             std::to_string(status) + ": " + answer);
  }
  return answer;
}

void Sandbox::reset() { admin("POST", "/_sandbox/reset"); }

void Sandbox::inject(const Fault& fault) {
  Json j;
  j["method"] = fault.method;
  j["path"] = fault.path;
  j["count"] = fault.count;
  switch (fault.action) {
    case Fault::Action::Respond:
      // A fault that only delays shares the Respond action and is told apart by its flag.
      j["action"] = fault.delay_only ? "delay" : "respond";
      break;
    case Fault::Action::Drop:
      j["action"] = "drop";
      break;
    case Fault::Action::Truncate:
      j["action"] = "truncate";
      break;
  }
  j["status"] = fault.status;
  // The key is left out when no body was given, which keeps that case distinct from an empty body.
  if (fault.body) {
    j["body"] = *fault.body;
  }
  j["content_type"] = fault.content_type;
  j["delay_ms"] = fault.delay_ms;
  admin("POST", "/_sandbox/faults", j.dump());
}

void Sandbox::clear_faults() { admin("DELETE", "/_sandbox/faults"); }

// Fields absent from the JSON fall back to zero or empty text instead of failing.
std::vector<ReceivedRequest> Sandbox::requests() {
  auto j = Json::parse(admin("GET", "/_sandbox/requests"));
  std::vector<ReceivedRequest> out;
  for (const auto& r : j) {
    ReceivedRequest q;
    q.seq = r.value("seq", std::uint64_t{0});
    q.method = r.value("method", "");
    q.path = r.value("path", "");
    q.query = r.value("query", "");
    q.body_size = r.value("body_size", std::uint64_t{0});
    q.body = r.value("body", "");
    q.status = r.value("status", 0);
    if (r.contains("headers") && r["headers"].is_object()) {
      for (const auto& [k, v] : r["headers"].items()) {
        // A header value that is not a string, such as a list, is kept as its JSON text.
        q.headers[to_lower(k)] = v.is_string() ? v.get<std::string>() : v.dump();
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

void Sandbox::clear_requests() { admin("DELETE", "/_sandbox/requests"); }

SandboxTokens Sandbox::issue_tokens(const std::string& account, int lifetime_s) {
  Json req{{"account", account}, {"expires_in", lifetime_s}};
  auto j = Json::parse(admin("POST", "/_sandbox/tokens", req.dump()));
  return {j.value("access_token", ""), j.value("refresh_token", ""),
          j.value("token_type", "")};
}

void Sandbox::set_message(const std::string& message) {
  admin("POST", "/_sandbox/message", Json{{"message", message}}.dump());
}

std::string Sandbox::state_json() { return admin("GET", "/_sandbox/state"); }

// Calls `http_exchange` directly because `admin` would throw on 404, which here stands for an
// empty result.
std::optional<ReceivedBuildContext> Sandbox::last_build_context() {
  std::string body;
  int status = http_exchange(m_http_port, "GET", "/_sandbox/builds/last",
                             {{"Authorization", "Bearer " + m_admin_token}}, "", body);
  if (status == 404) return std::nullopt;
  if (status < 200 || status > 299) {
    throw std::runtime_error("cr-sandbox admin GET /_sandbox/builds/last answered " +
                             std::to_string(status) + ": " + body);
  }
  Json j = Json::parse(body);
  ReceivedBuildContext out;
  // Unlike `value` in `requests`, `at` throws when a key is missing, so an incomplete answer fails
  // the test at this point.
  out.bytes = j.at("bytes").get<std::uint64_t>();
  out.complete = j.at("complete").get<bool>();
  out.error = j.at("error").get<std::string>();
  for (const auto& e : j.at("entries")) {
    ReceivedTarEntry t;
    t.name = e.at("name").get<std::string>();
    t.mode = e.at("mode").get<unsigned>();
    t.size = e.at("size").get<std::uint64_t>();
    const std::string type = e.at("type").get<std::string>();
    // In tar headers '0' marks a regular file, so an entry without a type is recorded as one.
    t.type = type.empty() ? '0' : type[0];
    out.entries.push_back(std::move(t));
  }
  return out;
}

std::string Sandbox::regions_document() { return admin("GET", "/_sandbox/regions"); }

// Writes the host, `.cf` and plug-in configuration files under `home`, replacing those already
// there, and returns the variables for a run that uses them. The result has the type of
// `RunOptions::env`, where an empty optional removes a variable: the inherited proxy settings go,
// so that loopback requests are not sent through a proxy.
std::map<std::string, std::optional<std::string>> Sandbox::write_home(
    const std::string& home, const HomeOptions& options) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(home) / ".velmora";
  SandboxTokens tokens;
  if (options.logged_in) {
    // With an empty account the tokens are issued for the default one, while the file below keeps
    // an empty GUID: a session that is logged in but has no account selected.
    tokens = issue_tokens(options.account.empty() ? k_sandbox_account : options.account,
                          options.token_lifetime_s);
  }
  Json account = {{"GUID", options.account},
                  {"Name", options.account == k_sandbox_account ? k_sandbox_account_name
                           : options.account.empty()            ? ""
                                                                : "Sandbox account"},
                  {"Owner", options.account.empty() ? "" : "mara.lindqvist@sandbox.example"}};
  // Derived values stay empty when their source is: region "r1" gives the RegionID "sandbox:r1",
  // an empty region gives "". The ordered JSON type writes the keys in the order listed here.
  Json host = {
      {"APIEndpoint", m_base_url},
      {"ConsoleEndpoint", ""},
      {"Region", options.region},
      {"RegionID", options.region.empty() ? "" : "sandbox:" + options.region},
      {"RegionType", "public"},
      {"IAMEndpoint", m_base_url},
      {"IAMToken", options.logged_in ? tokens.token_type + " " + tokens.access_token : ""},
      {"IAMRefreshToken", options.logged_in ? tokens.refresh_token : ""},
      {"Account", account},
      {"ResourceGroup",
       {{"GUID", ""}, {"Name", ""}, {"State", ""}, {"Default", false}, {"QuotaID", ""}}},
      {"PluginRepos", nullptr},
      {"SSLDisabled", false},
      {"Locale", options.locale},
      {"Trace", ""},
      {"ColorEnabled", ""},
      {"HTTPTimeout", 0},
      {"CLIInfoEndpoint", ""},
      {"CheckCLIVersionDisabled", true},
      {"UsageStatsDisabled", true},
      {"SDKVersion", "1.2.0"},
  };
  write_file(dir / "config.json", host.dump(2) + "\n");
  Json cf = {{"ConfigVersion", 3},
             {"Target", ""},
             {"AccessToken", ""},
             {"OrganizationFields", {{"GUID", ""}, {"Name", ""}}},
             {"SpaceFields", {{"GUID", ""}, {"Name", ""}, {"AllowSSH", false}}}};
  write_file(dir / ".cf" / "config.json", cf.dump(2) + "\n");
  nlohmann::json settings = nlohmann::json::object();
  settings["registry-config-vx-api"] = m_base_url;
  // Stores the region list as one string together with the current UTC time as the moment of its
  // last check.
  if (options.cache_regions) {
    settings["registry-config-qrx-regions-list"] = regions_document();
    settings["latest-regions-checked"] = rfc3339_now();
  }
  write_file(dir / "plugins" / "container-registry" / "config.json", settings.dump(2) + "\n");
  return {{"VELMORA_HOME", home},
          {"SSL_CERT_FILE", m_ca_file},
          {"NO_PROXY", "127.0.0.1,localhost"},
          {"no_proxy", "127.0.0.1,localhost"},
          {"HTTPS_PROXY", std::nullopt},
          {"https_proxy", std::nullopt},
          {"HTTP_PROXY", std::nullopt},
          {"http_proxy", std::nullopt},
          {"ALL_PROXY", std::nullopt},
          {"all_proxy", std::nullopt}};
}

}  // namespace cr::test
