// The only translation unit that includes the HTTP library (it is heavy to compile).
#include "server.hpp"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <strings.h>
#include <thread>

#include "image_ref.hpp"
#include "state.hpp"
#include "util.hpp"

namespace cr::emu {
namespace {

// 4 MiB. It bounds the copy of a pushed manifest that proxy() keeps while relaying it, and the
// configuration that register_manifest() reads back. A manifest beyond it is still relayed to the
// registry, but is not recorded as an image.
constexpr std::size_t k_max_manifest = 4u << 20;
// 256 KiB: the piece in which upload_blob() reads a file and proxy() passes on an answer. A
// relayed answer holds one such buffer until it ends, whatever the size of the blob.
constexpr std::size_t k_relay_buffer = 256u << 10;

// A build context kept on disk while it arrives, with its digest: the layer of the
// built image. The file is unlinked at once; it goes with its descriptor.
class LayerFile {
  public:
    // mkostemp writes the chosen name over the X's, so the path must be a modifiable string.
    // Nothing is thrown when the file or the digest cannot be set up: m_ok stays false, write()
    // then does nothing and finish() reports the failure.
    explicit LayerFile(const std::string& folder) {
        std::string path = folder + "/build-XXXXXX";
        m_fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (m_fd >= 0) ::unlink(path.c_str());
        m_ctx = EVP_MD_CTX_new();
        m_ok = m_fd >= 0 && m_ctx != nullptr && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) == 1;
    }
    // A copy would close the same descriptor and free the same digest context twice.
    LayerFile(const LayerFile&) = delete;
    LayerFile& operator=(const LayerFile&) = delete;
    ~LayerFile() {
        if (m_fd >= 0) ::close(m_fd);
        EVP_MD_CTX_free(m_ctx);
    }
    // A failure is sticky: later calls return at once and the caller hears of it from finish(). A
    // build can so go on reading its context when the disk is full, and merely ends without a
    // pushed image.
    void write(const char* data, std::size_t n) {
        if (!m_ok) return;
        // The whole piece is hashed before the loop, which moves `data` and `n` along as it
        // writes.
        m_ok = EVP_DigestUpdate(m_ctx, data, n) == 1;
        while (m_ok && n > 0) {
            ssize_t w = ::write(m_fd, data, n);
            if (w < 0 && errno == EINTR) continue;
            // A write may take part of the piece: of 8 bytes, 5 may go first and 3 on the next
            // turn. A result of 0 counts as a failure, as retrying it could loop for ever.
            m_ok = w > 0;
            if (w > 0) {
                data += w;
                n -= static_cast<std::size_t>(w);
                m_size += static_cast<std::uint64_t>(w);
            }
        }
    }
    // To be called once, after the last write(): the context takes no more data once finalised,
    // and digest() is empty before that. SHA-256 gives 32 bytes, so the text has 7 + 64 = 71
    // characters.
    bool finish() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_ctx, md, &len) != 1) return false;
        static const char* hex = "0123456789abcdef";
        m_digest = "sha256:";
        for (unsigned i = 0; i < len; ++i) {
            // High half first: the byte 0xa7 becomes 'a' (10), then '7'.
            m_digest += hex[md[i] >> 4];
            m_digest += hex[md[i] & 15];
        }
        return true;
    }
    // The descriptor stays owned by this object, and its offset is at the end of the data after
    // the writes; a reader must seek back first.
    int fd() const { return m_fd; }
    std::uint64_t size() const { return m_size; }
    const std::string& digest() const { return m_digest; }

  private:
    int m_fd = -1;
    EVP_MD_CTX* m_ctx = nullptr;
    // True while the file, the digest and all writes so far are in order.
    bool m_ok = false;
    // Bytes that reached the file. While m_ok holds, this equals the number of bytes hashed, so
    // size and digest describe the same blob.
    std::uint64_t m_size = 0;
    std::string m_digest;
};

// A /v2/ path: what it addresses and in which repository.
struct RegistryTarget {
    // `other` stands for a path that fits no known form, and also for one that has the form but an
    // empty repository or a reference with a slash in it.
    enum Kind { base, catalog, manifest, blob, upload, tags, other } kind = other;
    std::string name;  // the repository
    // Empty for an upload that is just being started; proxy() tells by this whether there are
    // earlier bytes to count.
    std::string rest;  // the reference, digest or upload id
};

bool ends_with(const std::string& s, const std::string& tail) {
    // The size is compared first: the subtraction would wrap around for a string shorter than the
    // tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The path must be "/v2" or begin with "/v2/", which dispatch() checks before it calls proxy().
// Repository names may hold slashes, so the separators are searched from the right:
// "ns/app/manifests/latest" gives the name "ns/app" and the rest "latest".
RegistryTarget classify(const std::string& path) {
    RegistryTarget t;
    if (path == "/v2" || path == "/v2/") {
        t.kind = RegistryTarget::base;
        return t;
    }
    std::string p = path.substr(4);  // after "/v2/"
    if (p == "_catalog") {
        t.kind = RegistryTarget::catalog;
        return t;
    }
    // `at` is where the name ends and `skip` the length of the separator after it. For
    // "a/b/blobs/uploads/77", at is 3 and skip 15, so the name is "a/b" and the rest, from
    // position 18, is "77".
    auto cut = [&](std::size_t at, std::size_t skip, RegistryTarget::Kind kind) {
        t.kind = kind;
        t.name = p.substr(0, at);
        t.rest = at + skip <= p.size() ? p.substr(at + skip) : "";
        if (t.name.empty() || t.rest.find('/') != std::string::npos) t.kind = RegistryTarget::other;
    };
    std::size_t at = 0;
    // The order matters: "/blobs/uploads/" also contains "/blobs/", so uploads must be recognised
    // before plain blobs, else "uploads/77" would be taken for a digest.
    if (ends_with(p, "/tags/list")) {
        cut(p.size() - 10, 10, RegistryTarget::tags);
    } else if (ends_with(p, "/blobs/uploads") || ends_with(p, "/blobs/uploads/")) {
        // Skipping p.size() characters reaches the end of the text or passes it, so the rest is
        // empty with and without the trailing slash.
        cut(p.rfind("/blobs/uploads"), p.size(), RegistryTarget::upload);
    } else if ((at = p.rfind("/blobs/uploads/")) != std::string::npos) {
        cut(at, 15, RegistryTarget::upload);
    } else if ((at = p.rfind("/manifests/")) != std::string::npos) {
        cut(at, 11, RegistryTarget::manifest);
    } else if ((at = p.rfind("/blobs/")) != std::string::npos) {
        cut(at, 7, RegistryTarget::blob);
    }
    return t;
}

// Headers that belong to one connection, not to the request or answer passed on.
bool hop_by_hop(const std::string& name) {
    // The length and transfer coding are dropped because proxy() states its own to the registry
    // and the HTTP library its own to the client; passing them on too would describe the body
    // twice. The last four are the library's own additions.
    static const char* const names[] = {"Host",         "Connection", "Keep-Alive",     "Proxy-Connection",
                                        "Transfer-Encoding", "TE",    "Trailer",        "Upgrade",
                                        "Content-Length", "Expect",   "REMOTE_ADDR",    "REMOTE_PORT",
                                        "LOCAL_ADDR",   "LOCAL_PORT"};
    for (const char* n : names) {
        // Field names are compared without regard to case, as HTTP defines them.
        if (strcasecmp(n, name.c_str()) == 0) return true;
    }
    return false;
}

void registry_answer(httplib::Response& res, int status, const std::string& code, const std::string& message,
                     const Json& detail = nullptr) {
    // The registry protocol wants errors in an array, even a single one. `detail` is left out when
    // null rather than sent as null.
    Json error{{"code", code}, {"message", message}};
    if (!detail.is_null()) error["detail"] = detail;
    res.status = status;
    res.set_header("Docker-Distribution-Api-Version", "registry/2.0");
    res.set_content(Json{{"errors", Json::array({error})}}.dump(), "application/json; charset=utf-8");
}

// 32 MiB, for bodies that dispatch() collects in memory. Registry traffic and build contexts are
// streamed and do not fall under it.
constexpr std::size_t k_max_body = 32u << 20;
// 64 KiB of a body are kept for each log entry; the entry's body_size still tells the full size.
constexpr std::size_t k_logged_body = 64u << 10;
// A request with more header fields, or more bytes of them, is answered 431 (real
// clients send a dozen fields).
constexpr std::size_t k_max_header_fields = 100;
// Names and values added up, without separators and line ends.
constexpr std::size_t k_max_header_bytes = 64u << 10;
// The request log forgets its oldest entries beyond either limit.
constexpr std::size_t k_max_log = 10000;
// 64 MiB. Entries with full 64 KiB bodies reach this after about 1,024 requests, long before the
// limit on their number.
constexpr std::size_t k_max_log_bytes = 64u << 20;
// Connections served at once; more wait for one to end. Each has its own thread, so
// that clients that are slow to send cannot hold up the others.
constexpr std::size_t k_max_connections = 256;
// A TLS handshake must be done this long after it began (the client speaks first).
constexpr std::chrono::seconds k_handshake_time{10};

// An entry is filled in steps: pre_route() creates it with the request line and headers,
// note_body() adds the body, set_status() the outcome. Between the steps the log is unlocked, so a
// reader can see an entry without its body or with status 0.
struct LogEntry {
    // Finds the entry again in the later steps. A position would not do, as entries are dropped
    // from the front meanwhile.
    std::uint64_t seq = 0;
    std::string method;
    std::string path;
    std::string query;
    Json headers = Json::object();
    std::uint64_t body_size = 0;
    std::string body;
    int status = 0;
    std::size_t bytes = 0;  // what the entry holds, counted against k_max_log_bytes
};

// Fields the HTTP library adds to a request's headers.
bool is_connection_field(const std::string& name) {
    // Left out of the limits and of the log, so that both concern what the client sent.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

struct Fault {
    std::string method = "*";
    std::string path;
    // Requests it still applies to; the fault is removed when this reaches 0.
    int remaining = 1;
    std::string action = "respond";  // respond, drop, truncate, delay
    int status = 500;
    std::string body;
    // An explicit empty body differs from none: with "" the answer is sent empty, without a body
    // an error text is made up.
    bool has_body = false;  // else a JSON error body of the API for the status
    std::string content_type = "application/json";
    int delay_ms = 0;

    bool matches(const std::string& m, const std::string& p) const {
        if (method != "*" && method != m) return false;
        if (!path.empty() && path.back() == '*') {
            // compare() takes what there is of a shorter `p`, so that one comes out unequal
            // instead of reading past its end.
            return p.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0;
        }
        return p == path;
    }
};

// Per request, on the worker thread that serves it.
struct Current {
    bool handled = false;  // routed by us (else the library answers a malformed request)
    // Stays 0 for admin requests. Log entries are numbered from 1, so set_status() and note_body()
    // then find nothing to change.
    std::uint64_t seq = 0;
    // Set by pre_route() and acted on in finish(), once the regular answer is known.
    bool truncate = false;
    std::string truncate_body;
    std::string truncate_type;
    int truncate_status = 0;
    // A copy, because pre_route() may have removed the fault from the list by the time it is
    // answered.
    std::optional<Fault> respond;  // answered once the request's body has been read
};
// A connection is served by one thread from start to end, so the handlers of a request share this
// without a lock.
thread_local Current t_current;

std::string to_lower(std::string s) {
    // tolower() is undefined for negative values, which a plain char above 127 may be; hence the
    // cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What the admin interface shows in place of a credential to a caller without the
// admin token.
const char* const k_redacted = "[redacted]";

// Names of header fields, query and form fields that carry credentials.
bool is_secret_name(const std::string& name) {
    // Parts of names are looked for, so "X-Auth-Token" and "session_id" are caught. Some harmless
    // names are as well, such as "author", which contains "auth": the test prefers hiding too
    // much.
    const std::string lower = to_lower(name);
    for (const char* part : {"auth", "token", "secret", "pass", "cookie", "credential", "apikey", "api-key",
                             "api_key", "session"}) {
        if (lower.find(part) != std::string::npos) return true;
    }
    return false;
}

// An authorization keeps its scheme ("Bearer [redacted]").
std::string redacted_header(const std::string& name, const std::string& value) {
    const auto space = value.find(' ');
    // Without a space there is no telling a scheme from the credential itself, so such a value is
    // replaced whole. "Proxy-Authorization" is covered by the search for a part of the name.
    if (to_lower(name).find("authorization") != std::string::npos && space != std::string::npos) {
        return value.substr(0, space + 1) + k_redacted;
    }
    return k_redacted;
}

// A query or form text with the values of credential fields redacted.
std::string redacted_form(const std::string& text) {
    std::string out;
    const std::vector<std::string> pairs = split(text, '&');
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::string& pair = pairs[i];
        if (i > 0) out += '&';
        const auto eq = pair.find('=');
        // The name is decoded for the test, so that "pass%77ord=x" is seen as "password". The
        // output keeps the name as it was sent. A piece without '=' is copied unchanged.
        if (eq != std::string::npos && is_secret_name(percent_decode(pair.substr(0, eq), true))) {
            out += pair.substr(0, eq + 1) + k_redacted;
        } else {
            out += pair;
        }
    }
    return out;
}

HttpResponse admin_error(int status, const std::string& message) {
    HttpResponse r;
    r.status = status;
    r.body = Json{{"code", "SBX0001E"}, {"message", message}}.dump();
    return r;
}

// Closes the connection that carries `req` without an answer.
void drop_connection(const httplib::Request& req) {
    // The connection is shut down, not closed: the descriptor still belongs to the library, which
    // closes it later. Closing it here could make the library close a descriptor of the same
    // number that another thread has opened meanwhile.
    if (req.ssl != nullptr) {
        int fd = SSL_get_fd(req.ssl);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        return;
    }
    // A plain request does not carry its socket. It is found by going through the process's open
    // descriptors for an IPv4 socket whose local and remote ports are those of the request.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        // Skips the standard streams, and with them "." and "..", which atoi() turns into 0.
        if (fd <= 2) continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t ll = sizeof local;
        socklen_t pl = sizeof peer;
        // Fails for files and pipes, which are passed over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) {
            continue;
        }
        // Fails for the listening socket, which has the same local port but no peer.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    ::closedir(dir);
}

// Runs each connection on a thread of its own, started when no idle one is left, up to
// k_max_connections: a client that connects and then sends slowly, or nothing, holds
// one thread and never the others' turn.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    ConnectionThreads() = default;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads() override = default;

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(fn));
        // Compares waiting jobs with idle threads, since a thread that was notified still counts
        // as idle until it wakes. With one idle thread, a first job starts none; a second one that
        // arrives before the wake-up makes 2 > 1 and starts a thread. Testing for m_idle == 0
        // would leave that second job waiting for the first to end.
        if (m_jobs.size() > m_idle && m_threads.size() < k_max_connections) {
            m_threads.emplace_back([this] { work(); });
        }
        m_cv.notify_one();
    }

    // Connections already queued are still served. The lock is released before the joins, because
    // the threads need it to notice the end.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_shutdown = true;
        }
        m_cv.notify_all();
        for (auto& t : m_threads) t.join();
    }

  private:
    // The mutex is held throughout, except while waiting and while a job runs, so m_idle and
    // m_jobs change together.
    void work() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            ++m_idle;
            m_cv.wait(lock, [this] { return !m_jobs.empty() || m_shutdown; });
            --m_idle;
            // Awake without a job means shutdown. Testing the jobs and not the flag lets the
            // threads empty the queue first.
            if (m_jobs.empty()) return;
            std::function<void()> fn = std::move(m_jobs.front());
            m_jobs.pop_front();
            // Released for the time of the job, which may last as long as its connection;
            // otherwise one connection would block enqueue() and all other threads.
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    // Threads inside the wait, including those notified but not yet awake. Guarded by m_mutex.
    std::size_t m_idle = 0;
    bool m_shutdown = false;
};

// Ends TLS handshakes that take longer than k_handshake_time (a client that connects
// and sends nothing, or a ClientHello byte by byte): the library would wait for each
// read as long as for a request body. A handshake is watched from its start to its
// end, or until its connection is freed, which comes before its socket is closed.
class HandshakeDeadlines {
  public:
    // OpenSSL's info callback has no argument for user data, so the watcher is reached through the
    // context's application data. Connections call back into this object, which must therefore
    // stay at its address and outlive them.
    explicit HandshakeDeadlines(SSL_CTX* ctx) {
        SSL_CTX_set_app_data(ctx, this);
        SSL_CTX_set_info_callback(ctx, &HandshakeDeadlines::on_info);
        m_thread = std::thread([this] { run(); });
    }
    HandshakeDeadlines(const HandshakeDeadlines&) = delete;
    HandshakeDeadlines& operator=(const HandshakeDeadlines&) = delete;
    // The flag is set under the mutex, so that run() cannot test it, miss the notification and
    // then sleep on.
    ~HandshakeDeadlines() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

  private:
    struct Watched {
        // Borrowed from the connection; it is shut down here but not closed.
        int fd = -1;
        std::chrono::steady_clock::time_point deadline;
    };

    // The slot of a watched connection holds its watcher, so that freeing the
    // connection ends the watch.
    static int slot() {
        // Reserved once for the process, on first use. OpenSSL calls on_free for connections whose
        // slot was not set as well, with a null pointer, which is why on_free tests it.
        static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &HandshakeDeadlines::on_free);
        return index;
    }

    // OpenSSL reports many steps through this callback; the start and the end of a handshake are
    // picked out by their bits. A handshake that fails does not report its end, and on_free covers
    // that case.
    static void on_info(const SSL* ssl, int where, int) {
        auto* self = static_cast<HandshakeDeadlines*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (self == nullptr) return;
        if ((where & SSL_CB_HANDSHAKE_START) != 0) {
            self->watch(ssl, SSL_get_fd(ssl));
            SSL_set_ex_data(const_cast<SSL*>(ssl), slot(), self);
        } else if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
            self->forget(ssl);
        }
    }

    static void on_free(void* parent, void* self, CRYPTO_EX_DATA*, int, long, void*) {
        // Runs while the connection is being freed. Were the entry to stay, its descriptor number
        // could soon belong to a new connection, which the deadline would then cut off.
        if (self != nullptr) static_cast<HandshakeDeadlines*>(self)->forget(static_cast<const SSL*>(parent));
    }

    // A second start for the same connection replaces the entry and so sets a new deadline. run()
    // must be woken, as it may be asleep for up to an hour.
    void watch(const SSL* ssl, int fd) {
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_watched[ssl] = Watched{fd, std::chrono::steady_clock::now() + k_handshake_time};
        m_cv.notify_all();
    }

    // Erasing an entry that run() has already removed does nothing. Waiting for the mutex also
    // means that a shutdown in progress in run() is over before the connection goes on to close
    // its socket.
    void forget(const SSL* ssl) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_watched.erase(ssl);
    }

    // Sleeps until the earliest deadline. With handshakes begun at 0 s and 3 s, it wakes at 10 s,
    // ends the first if still watched, then sleeps until 13 s. The entries are looked through
    // afresh after each wake-up, so an early one does no harm.
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            auto now = std::chrono::steady_clock::now();
            auto next = now + std::chrono::hours(1);
            for (auto it = m_watched.begin(); it != m_watched.end();) {
                if (it->second.deadline <= now) {
                    // Ends the handshake's wait; the library then frees the connection.
                    ::shutdown(it->second.fd, SHUT_RDWR);
                    it = m_watched.erase(it);
                } else {
                    next = std::min(next, it->second.deadline);
                    ++it;
                }
            }
            m_cv.wait_until(lock, next);
        }
    }

    // Guards m_watched and m_stop, which connection threads and the watcher's own thread share.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<const SSL*, Watched> m_watched;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

// Both listeners share one service, one log and one list of faults. The three mutexes below guard
// separate things and are not held together: each is released before another is taken.
struct Server::Impl {
    Service& service;
    httplib::SSLServer https;
    httplib::Server http;
    // The ports really bound, written by Server::bind(). They go into the URLs handed to clients,
    // so they must be set before a request is served.
    int port = 0;
    int http_port = 0;
    std::thread https_thread;
    std::thread http_thread;

    // Set when the server stops: a fault's delay ends early, so that stopping
    // does not wait for it.
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;

    // Guards log, log_bytes, next_seq, faults and last_build.
    std::mutex log_mutex;
    std::deque<LogEntry> log;
    // Must equal the sum of `bytes` over the entries. Code that adds, extends or drops an entry
    // has to change both, or trim_log() cuts too early or too late.
    std::size_t log_bytes = 0;  // the entries' bytes
    // Not reset with the log: a request still under way when the log is cleared then finds no
    // entry, rather than that of a newer request.
    std::uint64_t next_seq = 1;
    std::vector<Fault> faults;
    Json last_build;  // entries of the last build context received (GET /_sandbox/builds/last)

    // The registry protocol, passed through to the backing registry.
    bool registry_on = false;
    BackendAddress backend;
    std::function<bool()> backend_ready;
    std::string work_folder;  // the sandbox's folder: build contexts on their way to the registry
    std::mutex uploads_mutex;
    std::map<std::string, std::uint64_t> upload_sizes;  // upload id -> bytes the registry holds

    // Declared after `https`, so it is destroyed before it. By then stop() has joined the serving
    // threads, and no connection calls back any more.
    std::unique_ptr<HandshakeDeadlines> handshakes;
    // Shows credentials through the admin interface (printed on the ready line).
    const std::string admin_token = random_hex(16);

    Impl(Service& s, TlsMaterial& tls) : service(s), https(tls.server_cert.get(), tls.server_key.get()) {
        // Without a usable certificate and key there is no context to watch. The constructor goes
        // on, and bind() reports the error.
        if (https.is_valid()) handshakes = std::make_unique<HandshakeDeadlines>(https.ssl_context());
        setup(https, true);
        setup(http, false);
    }

    // Both listeners get the same handlers; is_https is handed through to dispatch(), where the
    // registry and image builds are served over TLS only.
    void setup(httplib::Server& srv, bool is_https) {
        // The library takes ownership of the queue. Each listener makes its own, so the limit on
        // connections holds for each of the two.
        srv.new_task_queue = [] { return new ConnectionThreads(); };
        // Small answers leave at once: no wait for the peer's delayed acknowledgement.
        // (Accepted connections inherit the listener's options.)
        srv.set_socket_options([](int sock) {
            int one = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        });
        // The first byte of a request is awaited this long; a request under way may
        // pause for the read time-out.
        srv.set_keep_alive_timeout(5);
        srv.set_read_timeout(30);
        srv.set_write_timeout(30);
        srv.set_keep_alive_max_count(100);
        // Runs once the headers are in, before the body is read and a route chosen. This is what
        // lets a fault or a refusal come ahead of the body.
        srv.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { return pre_route(req, res); });
        srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(Json{{"code", "CRG0001E"},
                                 {"message", "An internal server error occurred. Try again later."},
                                 {"rc", 500},
                                 {"request-id", random_hex(16)}}
                                .dump(),
                            "application/json");
        });
        // Used for its timing, not to log: it runs after the answer. A malformed next request on
        // the same connection does not reach pre_route(), and must not look as if it had.
        srv.set_logger([](const httplib::Request&, const httplib::Response&) { t_current.handled = false; });
        // The library calls this for error statuses, our own included. Those are left alone even
        // when their body is empty, as an injected fault may ask for exactly that.
        srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (!t_current.handled && res.body.empty()) {
                res.set_content(
                    Json{{"code", "SBX0400E"}, {"message", "The request is malformed."}, {"rc", res.status}}
                        .dump(),
                    "application/json");
            }
        });
        auto plain = [this, is_https](const httplib::Request& req, httplib::Response& res) {
            dispatch(req, res, nullptr, is_https);
        };
        auto with_body = [this, is_https](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
            dispatch(req, res, &reader, is_https);
        };
        // The library routes HEAD requests here as well; proxy() tells them apart by the method.
        srv.Get(".*", plain);
        srv.Post(".*", with_body);
        srv.Put(".*", with_body);
        srv.Patch(".*", with_body);
        // Registered in both forms, so that a DELETE finds a route whether or not the library
        // expects a body with it.
        srv.Delete(".*", with_body);
        srv.Delete(".*", plain);
    }

    // Refuses a request with too many header fields, records the request and applies a
    // matching fault.
    httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res) {
        // A thread serves many requests in turn; a truncation or fault left over from the last one
        // would otherwise strike this one.
        t_current = Current{};
        t_current.handled = true;
        std::size_t fields = 0;
        std::size_t field_bytes = 0;
        for (const auto& [k, v] : req.headers) {
            if (is_connection_field(k)) continue;
            ++fields;
            field_bytes += k.size() + v.size();
        }
        // Exactly 100 fields, or exactly 65,536 bytes, still pass.
        const bool too_many = fields > k_max_header_fields || field_bytes > k_max_header_bytes;
        const bool is_admin = req.path.rfind("/_sandbox", 0) == 0;
        if (is_admin && !too_many) return httplib::Server::HandlerResponse::Unhandled;
        Fault fault;
        bool faulted = false;
        if (!is_admin) {
            std::lock_guard<std::mutex> lock(log_mutex);
            LogEntry e;
            // Numbered and appended under one lock, so the log is in the order of the numbers.
            e.seq = next_seq++;
            e.method = req.method;
            // Taken from the target as sent, not from the library's decoded path: "/a%2Fb?x=1" is
            // logged as path "/a%2Fb" and query "x=1", and faults are matched against that path.
            auto q = req.target.find('?');
            e.path = q == std::string::npos ? req.target : req.target.substr(0, q);
            e.query = q == std::string::npos ? "" : req.target.substr(q + 1);
            e.bytes = e.method.size() + e.path.size() + e.query.size();
            std::size_t kept = 0;
            std::size_t kept_bytes = 0;
            for (const auto& [k, v] : req.headers) {
                if (is_connection_field(k)) continue;
                // The log obeys the limits too: for a request about to be refused, the fields that
                // fit are kept and the one that crosses a limit ends the copy.
                if (++kept > k_max_header_fields || (kept_bytes += k.size() + v.size()) > k_max_header_bytes) break;
                // Of a field sent several times, the last value stays.
                e.headers[k] = v;
            }
            e.bytes += kept_bytes;
            // Copied because the entry is moved into the log before the faults are matched.
            const std::string path = e.path;
            t_current.seq = e.seq;
            log_bytes += e.bytes;
            log.push_back(std::move(e));
            trim_log();
            // The first match in order of adding wins. A request refused for its headers does not
            // use up a fault.
            for (auto it = faults.begin(); it != faults.end() && !too_many; ++it) {
                if (it->matches(req.method, path)) {
                    // Copied before it may be erased. With a count of 2, the first hit leaves 1
                    // and the second removes the fault. This happens under log_mutex, so two
                    // requests at once cannot share the last use.
                    fault = *it;
                    if (--it->remaining <= 0) faults.erase(it);
                    faulted = true;
                    break;
                }
            }
        }
        if (too_many) {
            // The body has not been read, so the connection cannot carry another request.
            res.set_header("Connection", "close");
            res.status = 431;
            res.set_content(Json{{"code", "SBX0431E"},
                                 {"message", "The request has too many header fields, or too large ones."},
                                 {"rc", 431}}
                                .dump(),
                            "application/json");
            if (!is_admin) set_status(431);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!faulted) return httplib::Server::HandlerResponse::Unhandled;
        // The wait comes before the action, whichever it is. log_mutex is already released here;
        // holding it would stall the other requests for the whole delay.
        if (fault.delay_ms > 0) {
            std::unique_lock<std::mutex> lock(stop_mutex);
            stop_cv.wait_for(lock, std::chrono::milliseconds(fault.delay_ms), [this] { return stopping; });
        }
        // The request is then served as if there had been no fault.
        if (fault.action == "delay") return httplib::Server::HandlerResponse::Unhandled;
        if (fault.action == "truncate") {
            t_current.truncate = true;
            // Left empty when the fault brings no body; finish() then cuts the real answer.
            t_current.truncate_body = fault.has_body ? fault.body : "";
            t_current.truncate_type = fault.content_type;
            t_current.truncate_status = fault.status;
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // Tells whether a body follows: a missing length or "0" has no character other than '0',
        // while "120" has. A chunked body shows by its header instead.
        if (fault.action == "respond" && (req.get_header_value("Content-Length").find_first_not_of("0") !=
                                              std::string::npos ||
                                          req.has_header("Transfer-Encoding"))) {
            // The body is read first, as a server that then fails would: whether the
            // client got to send all of it does not depend on timing.
            t_current.respond = fault;
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (fault.action == "drop") {
            res.set_header("Connection", "close");
            drop_connection(req);
            // 0 in the log stands for "no answer". The status set next serves the library alone,
            // which expects an answer though the connection is already shut down.
            set_status(0);
            res.status = 500;
            return httplib::Server::HandlerResponse::Handled;
        }
        answer_fault(fault, res);
        return httplib::Server::HandlerResponse::Handled;
    }

    // Three cases: without a body, an error text that fits the status (503 gets "CRG0001E" and a
    // request id, 404 gets "SBX0002E"); with a body, that text and its type; with an empty one,
    // the bare status.
    void answer_fault(const Fault& fault, httplib::Response& res) {
        res.set_header("Connection", "close");
        res.status = fault.status;
        if (!fault.has_body) {
            Json body{{"code", fault.status >= 500 ? "CRG0001E" : "SBX0002E"},
                      {"message", fault.status >= 500 ? "An internal server error occurred. Try again later."
                                                      : "Injected fault."},
                      {"rc", fault.status}};
            if (fault.status >= 500) body["request-id"] = random_hex(16);
            res.set_content(body.dump(), "application/json");
        } else if (!fault.body.empty()) {
            res.set_content(fault.body, fault.content_type);
        }
        set_status(fault.status);
    }

    void set_status(int status) {
        std::lock_guard<std::mutex> lock(log_mutex);
        // Searched from the newest entry, as the request is most likely near the end. If the entry
        // has been trimmed or cleared meanwhile, nothing is changed.
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->seq == t_current.seq) {
                it->status = status;
                break;
            }
        }
    }

    // `size` is the full length, `body` may already be cut. To be called at most once for a
    // request: the kept bytes are added to the totals, while the text is replaced.
    void note_body(const std::string& body, std::uint64_t size) {
        std::lock_guard<std::mutex> lock(log_mutex);
        for (auto it = log.rbegin(); it != log.rend(); ++it) {
            if (it->seq == t_current.seq) {
                it->body_size = size;
                it->body = body.substr(0, k_logged_body);
                it->bytes += it->body.size();
                log_bytes += it->body.size();
                break;
            }
        }
        trim_log();
    }

    // With log_mutex held.
    void trim_log() {
        // Drops from the front until both limits hold; one large entry at the end can push out
        // many small ones.
        while (!log.empty() && (log.size() > k_max_log || log_bytes > k_max_log_bytes)) {
            log_bytes -= log.front().bytes;
            log.pop_front();
        }
    }

    // To be called with log_mutex held, like trim_log().
    void clear_log() {
        log.clear();
        log_bytes = 0;
    }

    // Leaves the body and the path segments for dispatch() to fill in. The path stays encoded,
    // since proxy() passes it on as it came. Header names are lowered for lookup; of repeated ones
    // the last value stays.
    static HttpRequest convert(const httplib::Request& req, bool is_https) {
        HttpRequest r;
        r.method = req.method;
        r.https = is_https;
        auto q = req.target.find('?');
        r.raw_path = q == std::string::npos ? req.target : req.target.substr(0, q);
        r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        r.params = parse_form(r.query);
        for (const auto& [k, v] : req.headers) r.headers[to_lower(k)] = v;
        return r;
    }

    static void apply(const HttpResponse& out, httplib::Response& res) {
        res.status = out.status;
        for (const auto& [k, v] : out.headers) res.set_header(k, v);
        // With neither body nor type nothing is set, so that a 204 goes out without a
        // Content-Type.
        if (!out.body.empty() || !out.content_type.empty()) {
            res.set_content(out.body, out.content_type.empty() ? "text/plain" : out.content_type);
        }
    }

    void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
                  bool is_https) {
        // The order of the branches matters. The body can be read once: the fault, the registry
        // and the build each consume it themselves and must come before the part that collects it
        // in memory, while the admin interface and the service need it collected.
        if (t_current.respond) {
            std::string kept = req.body.substr(0, k_logged_body);
            std::uint64_t size = req.body.size();
            if (reader != nullptr) {
                (*reader)([&](const char* data, std::size_t n) {
                    // Keeps the beginning and counts the whole: with 65,000 bytes held and 1,000
                    // arriving, 536 are appended and `size` grows by 1,000. `kept` does not exceed
                    // the limit, so the difference cannot wrap around.
                    kept.append(data, std::min(n, k_logged_body - kept.size()));
                    size += n;
                    return true;
                });
            }
            note_body(kept, size);
            answer_fault(*t_current.respond, res);
            return;
        }
        HttpRequest r = convert(req, is_https);
        // Also fills in the decoded segments, on which the tests below rely.
        if (!split_path(r.raw_path, r.segments)) {
            apply(admin_error(400, "The request path has a malformed percent escape."), res);
            res.status = 400;
            finish(res);
            return;
        }
        if (req.is_multipart_form_data() && reader != nullptr) {
            res.set_header("Connection", "close");
            apply(admin_error(415, "Multipart bodies are not accepted here."), res);
            finish(res);
            return;
        }
        // "/v2" must be a whole segment, so "/v2x" does not get here; classify() depends on this.
        // Blobs may be far larger than k_max_body, hence the streaming.
        if (is_https && registry_on && (r.raw_path == "/v2" || r.raw_path.rfind("/v2/", 0) == 0)) {
            proxy(r, req, res, reader);
            set_status(res.status);
            return;
        }
        bool is_build = is_https && r.method == "POST" && r.segments.size() == 3 && r.segments[0] == "api" &&
                        r.segments[1] == "v1" && r.segments[2] == "builds";
        if (is_build && reader != nullptr) {
            build(r, req, res, *reader);
            finish(res);
            return;
        }
        if (reader != nullptr) {
            bool too_big = false;
            (*reader)([&](const char* data, std::size_t n) {
                // Tested before appending, so the collected body stays within 32 MiB. Returning
                // false stops the reader, and the flag tells this from a client that broke off.
                if (r.body.size() + n > k_max_body) {
                    too_big = true;
                    return false;
                }
                r.body.append(data, n);
                return true;
            });
            if (too_big) {
                // Part of the body is still unread and would be taken for the next request.
                res.set_header("Connection", "close");
                apply(admin_error(413, "The request body is too large."), res);
                finish(res);
                return;
            }
        }
        if (!r.segments.empty() && r.segments[0] == "_sandbox") {
            apply(admin(r), res);
            return;
        }
        // Noted before the service runs, so the log has the body even if handling it throws.
        note_body(r.body, r.body.size());
        apply(service.handle(r), res);
        finish(res);
    }

    // Carries out a truncation by announcing the full length and sending half: of a 100-byte body,
    // the client is told 100 and gets 50 before the connection closes. The text is the fault's own
    // body if it has one, else the regular answer.
    void finish(httplib::Response& res) {
        set_status(res.status);
        if (!t_current.truncate) return;
        std::string body = t_current.truncate_body.empty() ? res.body : t_current.truncate_body;
        std::string type =
            t_current.truncate_body.empty() ? res.get_header_value("Content-Type") : t_current.truncate_type;
        if (!t_current.truncate_body.empty()) res.status = t_current.truncate_status;
        // Half of one byte would be nothing at all, so a very short body is replaced by one that
        // can be cut visibly.
        if (body.size() < 2) body = "{\"truncated\": true}";
        // Cleared so that the library takes the body from the provider below.
        res.body.clear();
        res.set_header("Connection", "close");
        // Shared with the provider, which runs after this function has returned.
        auto half = std::make_shared<std::string>(body.substr(0, body.size() / 2));
        res.set_content_provider(body.size(), type.empty() ? "application/json" : type,
                                 [half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset < half->size()) {
                                         sink.write(half->data() + offset, half->size() - offset);
                                         return true;
                                     }
                                     return false;  // the rest never comes: the connection closes
                                 });
    }

    void build(const HttpRequest& r, const httplib::Request&, httplib::Response& res,
               const httplib::ContentReader& reader) {
        // The context is fed to the session and to the layer file at once. When the session has
        // succeeded, the layer is pushed, and the progress lines go out last. If keeping or
        // pushing the layer fails, the build still succeeds with the id the session announced.
        HttpResponse error;
        std::unique_ptr<BuildSession> session = service.start_build(r, error);
        if (!session) {
            // The refusal comes before the context is read, so the connection cannot be used
            // again.
            res.set_header("Connection", "close");
            apply(error, res);
            return;
        }
        // With a registry, the context is kept (in the sandbox's folder) to become the
        // built image's layer.
        std::unique_ptr<LayerFile> layer;
        if (registry_on && !work_folder.empty()) layer = std::make_unique<LayerFile>(work_folder);
        bool ok = reader([&](const char* data, std::size_t n) {
            if (layer) layer->write(data, n);
            // The session decides whether reading goes on; a failed layer file does not stop it.
            return session->feed(data, n);
        });
        // Records the size but no text, as the context is an archive.
        note_body("", session->bytes_received());
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            // Stored for a failed build too, so that the entries received can be looked at.
            last_build = session->received();
        }
        auto lines = std::make_shared<std::vector<std::string>>();
        // Called also when reading ended early: the session's status decides. The lines are
        // collected, not streamed, because the image id in them may still be replaced.
        HttpResponse out = session->finish(*lines);
        if (out.status != 200) {
            if (!ok) res.set_header("Connection", "close");
            apply(out, res);
            return;
        }
        ImageRef ref;
        // Evaluated from left to right: finish() must precede the push, which needs the digest.
        // backend_ready is called only if there is a layer, which implies a registry; before
        // set_registry() the function is empty, and calling it would throw.
        if (layer && layer->finish() && parse_ref(r.param("t"), ref) && backend_ready()) {
            std::string id = push_built_image(ref.ns + "/" + ref.repo, ref.tag, *layer);
            if (!id.empty()) use_image_id(*lines, id);
        }
        // Frees the disk space before the answer is sent, which may take a slow client a while.
        layer.reset();
        res.status = 200;
        // The provider is called again for each line, so its position must live outside the call.
        // Each call sends one line as one chunk; the call after the last line ends the body.
        auto index = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("application/json",
                                         [lines, index](std::size_t, httplib::DataSink& sink) {
                                             if (*index < lines->size()) {
                                                 const std::string& l = (*lines)[(*index)++];
                                                 sink.write(l.data(), l.size());
                                             } else {
                                                 sink.done();
                                             }
                                             return true;
                                         });
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }

    // Uploads one blob, streamed from `fd` (or from `data` when fd < 0).
    bool upload_blob(const std::string& name, const std::string& digest, std::uint64_t size, int fd,
                     const std::string& data) {
        // Two steps of the registry protocol: a POST opens the upload and names its address, then
        // one PUT sends all bytes with the digest and completes it. The registry answers 202 to
        // the first and 201 to the second; any other status counts as failure.
        BackendReply started;
        std::string error;
        if (!backend_request(backend, "POST", "/v2/" + name + "/blobs/uploads/", internal_auth(name), "", started,
                             64 * 1024, error) ||
            started.status != 202) {
            return false;
        }
        std::string location = started.header("Location");
        // The address may come with the registry's origin in front, while a request line needs the
        // path alone.
        if (location.rfind(backend.origin(), 0) == 0) location = location.substr(backend.origin().size());
        // The address may already have a query: "/u/7?s=1" becomes "/u/7?s=1&digest=...", while
        // "/u/7" gets a '?'.
        location += (location.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
        BackendConnection conn;
        if (!conn.open(backend, error)) return false;
        HeaderList headers = internal_auth(name);
        headers.emplace_back("Content-Type", "application/octet-stream");
        headers.emplace_back("Content-Length", std::to_string(size));
        bool ok = conn.send_head("PUT", location, headers);
        if (fd < 0) {
            ok = ok && conn.send(data.data(), data.size());
        } else {
            // The file's offset is at its end after the writes, so reading has to start with a
            // seek to 0.
            std::vector<char> buf(k_relay_buffer);
            ::lseek(fd, 0, SEEK_SET);
            for (std::uint64_t left = size; ok && left > 0;) {
                ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left));
                // The file ended early or could not be read. Content-Length has already promised
                // `size` bytes, so the upload cannot be completed.
                if (n <= 0) return false;
                ok = conn.send(buf.data(), static_cast<std::size_t>(n));
                left -= static_cast<std::uint64_t>(n);
            }
        }
        int status = 0;
        HeaderList answer;
        return ok && conn.read_head(status, answer, false) && status == 201;
    }

    // A built image: one layer holding the build context, its configuration, and the
    // manifest under the tag, recorded as a push is.
    // Returns the image's id (its configuration's digest), empty when it could not be pushed.
    std::string push_built_image(const std::string& name, const std::string& tag, const LayerFile& layer) {
        // Both blobs go up before the manifest, because a registry refuses a manifest that names
        // blobs it does not hold.
        std::time_t t = static_cast<std::time_t>(now_s());
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char created[40];
        std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &tm);
        Json config{{"architecture", "amd64"},
                    {"os", "linux"},
                    {"created", created},
                    {"config", Json::object()},
                    {"rootfs", {{"type", "layers"}, {"diff_ids", Json::array({layer.digest()})}}},
                    {"history", Json::array({{{"created", created}, {"created_by", "cr-sandbox build"}}})}};
        // Made into text once and used for the digest, the size and the upload: another rendering
        // with a single byte changed would no longer fit the digest.
        std::string config_text = config.dump();
        std::string config_digest = "sha256:" + sha256_hex(config_text);
        if (!upload_blob(name, layer.digest(), layer.size(), layer.fd(), "") ||
            !upload_blob(name, config_digest, config_text.size(), -1, config_text)) {
            return "";
        }
        // These uploads go straight to the registry and not through proxy(), which counts a
        // client's push; so they are counted here.
        service.add_storage_usage(name, layer.size() + config_text.size());
        const std::string type = "application/vnd.docker.distribution.manifest.v2+json";
        std::string manifest =
            Json{{"schemaVersion", 2},
                 {"mediaType", type},
                 {"config",
                  {{"mediaType", "application/vnd.docker.container.image.v1+json"},
                   {"size", config_text.size()},
                   {"digest", config_digest}}},
                 {"layers",
                  Json::array({{{"mediaType", "application/vnd.docker.image.rootfs.diff.tar"},
                                {"size", layer.size()},
                                {"digest", layer.digest()}}})}}
                .dump();
        HeaderList headers = internal_auth(name);
        headers.emplace_back("Content-Type", type);
        BackendReply reply;
        std::string error;
        if (backend_request(backend, "PUT", "/v2/" + name + "/manifests/" + tag, headers, manifest, reply, 64 * 1024,
                            error) &&
            reply.status == 201) {
            // Recorded here for the same reason: proxy() does not see this manifest.
            register_manifest(name, tag, reply.header("Docker-Content-Digest"), manifest, type);
            return config_digest;
        }
        return "";
    }

    // The progress stream names the image the registry holds: the id it announced
    // (long and short forms) becomes `id`.
    static void use_image_id(std::vector<std::string>& lines, const std::string& id) {
        // The last line with an "aux" object that is read here supplies the announced id. Lines
        // that are not JSON are passed over in this search, but the replacement below covers them
        // as well.
        std::string announced;
        for (const auto& l : lines) {
            Json j = Json::parse(l, nullptr, false);
            if (!j.is_discarded() && j.is_object() && j.contains("aux") && j["aux"].is_object()) {
                announced = json_str(j["aux"], "ID");
            }
        }
        // 19 characters are "sha256:" (7) and the 12 of the short form; with fewer, the short form
        // could not be taken from it.
        if (announced.rfind("sha256:", 0) != 0 || announced.size() < 19) return;
        auto replace_all = [](std::string& text, const std::string& from, const std::string& to) {
            // The search goes on behind the inserted text, so it ends even if `to` contains
            // `from`.
            for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
                text.replace(at, from.size(), to);
            }
        };
        for (auto& l : lines) {
            // The long form must go first: replacing the short one would change the beginning of
            // each long id, which would then no longer be found.
            replace_all(l, announced, id);
            replace_all(l, announced.substr(7, 12), id.substr(7, 12));
        }
    }

    // 401 with the challenge that sends docker to the token service.
    void challenge(httplib::Response& res, const std::string& scope, bool insufficient) {
        // The realm points to this server's own token endpoint, and the scope names the rights to
        // ask for there. `insufficient` marks a request that did send credentials, but not ones
        // that suffice.
        std::string value = "Bearer realm=\"" + origin() + "/registry/token\",service=\"cr-sandbox-registry\"";
        if (!scope.empty()) value += ",scope=\"" + scope + "\"";
        if (insufficient) value += ",error=\"insufficient_scope\"";
        registry_answer(res, 401, "UNAUTHORIZED", "authentication required");
        res.set_header("WWW-Authenticate", value);
    }

    // For requests the server makes on its own account. Requests passed on by proxy() keep the
    // client's own Authorization header.
    HeaderList internal_auth(const std::string& repository) {
        return {{"Authorization", "Bearer " + service.internal_registry_token(repository)}};
    }

    // Reads the configuration of a manifest just pushed and records the image.
    void register_manifest(const std::string& name, const std::string& reference, const std::string& digest,
                           const std::string& manifest, const std::string& type) {
        Json m = parse_json(manifest);
        // A manifest without a configuration, such as a list of manifests for several platforms,
        // is not recorded as an image.
        if (m.is_discarded() || !m.is_object() || !m.contains("config") || !m["config"].is_object()) return;
        PushedImage p;
        p.repository = name;
        // A push by digest names no tag, so the image is recorded untagged.
        p.tag = reference.rfind("sha256:", 0) == 0 ? "" : reference;
        p.digest = digest;
        p.manifest = manifest;
        p.manifest_type = type;
        p.config_digest = json_str(m["config"], "digest");
        // The image's size is its configuration plus its layers: 1,500 with layers of 10,000 and
        // 20,000 gives 31,500. These are the sizes the manifest states; the blobs are not
        // measured.
        p.size = json_u64(m["config"], "size");
        if (m.contains("layers") && m["layers"].is_array()) {
            for (const auto& l : m["layers"]) {
                p.size += json_u64(l, "size");
                p.layers.push_back(json_str(l, "digest"));
            }
        }
        BackendReply reply;
        std::string error;
        // If the configuration cannot be fetched or parsed, the image is still recorded, without
        // it.
        if (backend_request(backend, "GET", "/v2/" + name + "/blobs/" + p.config_digest, internal_auth(name), "",
                            reply, k_max_manifest, error) &&
            reply.status == 200) {
            Json config = parse_json(reply.body);
            if (!config.is_discarded() && config.is_object()) p.config = config;
        }
        service.register_pushed(p);
    }

    // The registry's reply is not looked at: the size is forgotten here even if the registry could
    // not be reached.
    void cancel_upload(const std::string& name, const std::string& id) {
        BackendReply reply;
        std::string error;
        backend_request(backend, "DELETE", "/v2/" + name + "/blobs/uploads/" + id, internal_auth(name), "", reply,
                        64 * 1024, error);
        std::lock_guard<std::mutex> lock(uploads_mutex);
        upload_sizes.erase(id);
    }

    std::uint64_t upload_size(const std::string& id) {
        std::lock_guard<std::mutex> lock(uploads_mutex);
        auto it = upload_sizes.find(id);
        // An unknown id counts as 0, as for an upload whose first piece is on its way.
        return it == upload_sizes.end() ? 0 : it->second;
    }

    // A /v2/ request: checked against the bearer token and the storage quota, then
    // passed to the backing registry, both bodies streamed.
    void proxy(const HttpRequest& r, const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader) {
        // A range is the registry's to serve: the library must not cut its answer again.
        const_cast<httplib::Request&>(req).ranges.clear();
        // Comes before the token check, so that a registry that is down shows as 503 and not as a
        // problem of access.
        if (!backend_ready()) {
            registry_answer(res, 503, "UNAVAILABLE", "The backing registry is not running.");
            return;
        }
        const std::string& m = r.method;
        RegistryTarget t = classify(r.raw_path);
        std::string auth = r.header("authorization");
        // Methods other than GET, HEAD and DELETE count as a push.
        std::string action = m == "GET" || m == "HEAD" ? "pull" : m == "DELETE" ? "delete" : "push";
        std::string query = r.query;
        if (t.kind == RegistryTarget::base) {
            // The protocol's first step: a client asks for "/v2/" and learns from the 401 where to
            // get a token. No repository is involved yet, so the scope is empty.
            if (service.registry_allowed(auth, "", "") != RegistryAccess::allowed) return challenge(res, "", false);
        } else if (t.kind == RegistryTarget::catalog || t.kind == RegistryTarget::other) {
            if (service.registry_allowed(auth, "", "") != RegistryAccess::allowed) {
                return challenge(res, "registry:catalog:*", false);
            }
            // Reached with an accepted token. The catalogue is refused even so, and an unknown
            // path is answered as an unknown repository.
            registry_answer(res, t.kind == RegistryTarget::catalog ? 401 : 404,
                            t.kind == RegistryTarget::catalog ? "UNAUTHORIZED" : "NAME_UNKNOWN",
                            t.kind == RegistryTarget::catalog ? "authentication required"
                                                              : "repository name not known to registry");
            return;
        } else {
            RegistryAccess access = service.registry_allowed(auth, t.name, action);
            // A push asks for both rights, as in "repository:ns/app:pull,push", since a pushing
            // client also checks which blobs are already there.
            std::string scope = "repository:" + t.name + ":" + (action == "push" ? "pull,push" : action);
            if (access == RegistryAccess::challenge) return challenge(res, scope, !auth.empty());
            if (access == RegistryAccess::denied) {
                registry_answer(res, 403, "DENIED", "requested access to the resource is denied",
                                Json::array({{{"Type", "repository"}, {"Name", t.name}, {"Action", action}}}));
                return;
            }
            // A mount from a repository the token cannot read becomes a plain upload.
            std::string from = r.param("from");
            if (t.kind == RegistryTarget::upload && m == "POST" && r.has_param("mount") &&
                service.registry_allowed(auth, from, "pull") != RegistryAccess::allowed) {
                std::string kept;
                for (const auto& [k, v] : r.params) {
                    if (k == "mount" || k == "from") continue;
                    // The query is put together again without the two mount fields:
                    // "mount=D&from=a&x=1" becomes "x=1". The registry then opens an ordinary
                    // upload and the client sends the blob itself.
                    kept += (kept.empty() ? "" : "&") + k + "=" + v;
                }
                query = kept;
            }
        }
        std::string length_text = req.get_header_value("Content-Length");
        bool chunked = strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
        std::uint64_t length = length_text.empty() ? 0 : std::strtoull(length_text.c_str(), nullptr, 10);
        // The storage quota: a blob is refused before it is committed.
        if (t.kind == RegistryTarget::upload && (m == "PUT" || m == "PATCH" || (m == "POST" && r.has_param("digest")))) {
            // What the upload already holds plus this body: with 5,000,000 bytes held, a PUT of
            // 1,000,000 is checked as 6,000,000.
            std::uint64_t total = (t.rest.empty() ? 0 : upload_size(t.rest)) + length;
            // A PATCH without a length cannot be judged in advance and is let through. The
            // registry's answer tells its size, which counts at the next request of the upload.
            std::string refusal = m == "PATCH" && length_text.empty() ? "" : service.storage_quota_refusal(t.name, total);
            if (!refusal.empty()) {
                // Lets the registry drop the pieces it holds, as the upload cannot be completed
                // any more.
                if (!t.rest.empty()) cancel_upload(t.name, t.rest);
                res.set_header("Connection", "close");
                registry_answer(res, 403, "DENIED", refusal);
                return;
            }
        }
        // Shared, because the providers at the end read from this connection after proxy() has
        // returned.
        auto conn = std::make_shared<BackendConnection>();
        std::string error;
        if (!conn->open(backend, error)) {
            registry_answer(res, 503, "UNAVAILABLE", "The backing registry cannot be reached.");
            return;
        }
        HeaderList headers;
        for (const auto& [k, v] : req.headers) {
            if (!hop_by_hop(k)) headers.emplace_back(k, v);
        }
        // The framing is passed on as the client chose it: a known length stays a length, a
        // chunked body stays chunked.
        bool has_body = reader != nullptr && (!length_text.empty() || chunked);
        if (has_body && !chunked) {
            headers.emplace_back("Content-Length", length_text);
        } else if (has_body) {
            headers.emplace_back("Transfer-Encoding", "chunked");
        } else if (m == "POST" || m == "PUT" || m == "PATCH") {
            // States outright that no body follows, where the method would lead the registry to
            // expect one.
            headers.emplace_back("Content-Length", "0");
        }
        std::string target = r.raw_path + (query.empty() ? "" : "?" + query);
        // The body passes through once, so the manifest has to be copied on its way to be recorded
        // after the registry accepts it.
        bool keep_manifest = t.kind == RegistryTarget::manifest && m == "PUT";
        std::string manifest;
        std::uint64_t sent = 0;
        bool ok = conn->send_head(m, target, headers);
        if (ok && has_body) {
            bool reader_ok = (*reader)([&](const char* data, std::size_t n) {
                if (keep_manifest) {
                    if (manifest.size() + n <= k_max_manifest) {
                        manifest.append(data, n);
                    } else {
                        // Gives up the copy, not the relay: the registry still gets the whole
                        // manifest and decides on it.
                        keep_manifest = false;
                    }
                }
                sent += n;
                ok = chunked ? conn->send_chunk(data, n) : conn->send(data, n);
                // False stops reading from the client once the registry's connection fails.
                return ok;
            });
            // An empty chunk marks the end of a chunked body.
            if (ok && chunked) ok = conn->send_chunk(nullptr, 0);
            ok = ok && reader_ok;
        }
        int status = 0;
        HeaderList answer;
        // The third argument tells that the answer to a HEAD has no body, even though its headers
        // may state a length.
        if (!ok || !conn->read_head(status, answer, m == "HEAD")) {
            res.set_header("Connection", "close");
            registry_answer(res, 502, "UNAVAILABLE", "The backing registry did not answer.");
            return;
        }
        // What the answer tells about uploads and images.
        if (t.kind == RegistryTarget::upload && m == "PATCH" && status == 202) {
            std::string range = find_header(answer, "Range");
            auto dash = range.find('-');
            if (dash != std::string::npos) {
                std::lock_guard<std::mutex> lock(uploads_mutex);
                // The range names the last byte held, counted from 0: "0-1023" means 1,024 bytes.
                // It replaces the old value, because the registry reports the total.
                upload_sizes[t.rest] = std::strtoull(range.c_str() + dash + 1, nullptr, 10) + 1;
            }
        } else if (t.kind == RegistryTarget::upload && (m == "PUT" || m == "POST") && status == 201) {
            // The size is read before the entry is erased. An upload with 5,000 bytes from earlier
            // pieces and 1,000 in the final PUT adds 6,000; a POST answered 201 adds just what it
            // sent, which is 0 for a mounted blob.
            std::uint64_t total = (t.rest.empty() ? 0 : upload_size(t.rest)) + sent;
            if (!t.rest.empty()) {
                std::lock_guard<std::mutex> lock(uploads_mutex);
                upload_sizes.erase(t.rest);
            }
            service.add_storage_usage(t.name, total);
        } else if (t.kind == RegistryTarget::upload && m == "DELETE") {
            std::lock_guard<std::mutex> lock(uploads_mutex);
            upload_sizes.erase(t.rest);
        } else if (keep_manifest && status == 201) {
            register_manifest(t.name, t.rest, find_header(answer, "Docker-Content-Digest"), manifest,
                              req.get_header_value("Content-Type"));
        }
        res.status = status;
        std::string content_type = "application/octet-stream";
        // A copy of each pair, because the Location is rewritten in place.
        for (auto [k, v] : answer) {
            if (hop_by_hop(k)) continue;
            if (strcasecmp(k.c_str(), "Content-Type") == 0) {
                // Set aside, since the library adds the type itself along with the body; setting
                // it here too would send it twice.
                content_type = v;
                continue;
            }
            if (strcasecmp(k.c_str(), "Location") == 0) {
                // The registry's own origin is replaced by this server's, so that the client's
                // next request for the upload comes through proxy() again, with its checks and
                // counting.
                if (v.rfind(backend.origin(), 0) == 0) v = v.substr(backend.origin().size());
                if (!v.empty() && v[0] == '/') v = origin() + v;
            }
            res.set_header(k, v);
        }
        long long body_length = conn->content_length();
        if (m == "HEAD") {
            // A negative length means that the registry did not state one.
            if (body_length >= 0) res.set_header("Content-Length", std::to_string(body_length));
            if (!find_header(answer, "Content-Type").empty()) res.set_header("Content-Type", content_type);
            return;
        }
        // No body will follow in these cases, so no provider is set.
        if (body_length == 0 || status == 204 || status == 304) {
            if (!find_header(answer, "Content-Type").empty()) res.set_header("Content-Type", content_type);
            return;
        }
        auto buffer = std::make_shared<std::vector<char>>(k_relay_buffer);
        if (body_length > 0) {
            res.set_content_provider(static_cast<std::size_t>(body_length), content_type,
                                     [conn, buffer](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                         // Reads no more than the library still wants. If the
                                         // registry breaks off early, false ends the connection
                                         // and the client sees a body shorter than announced.
                                         long n = conn->read_body(buffer->data(), std::min(buffer->size(), length));
                                         return n > 0 && sink.write(buffer->data(), static_cast<std::size_t>(n));
                                     });
        } else {
            res.set_chunked_content_provider(content_type, [conn, buffer](std::size_t, httplib::DataSink& sink) {
                long n = conn->read_body(buffer->data(), buffer->size());
                // An error must not look like the end: done() would make the cut body appear
                // complete, whereas false breaks the chunked answer off.
                if (n < 0) return false;
                if (n == 0) {
                    sink.done();
                    return true;
                }
                return sink.write(buffer->data(), static_cast<std::size_t>(n));
            });
        }
    }

    bool holds_admin_token(const HttpRequest& r) const {
        const std::string expected = "Bearer " + admin_token;
        const std::string given = r.header("authorization");
        // CRYPTO_memcmp takes the same time wherever the first difference lies. It reads as many
        // bytes as told, so the sizes must be found equal first.
        return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
    }

    // The first segment is "_sandbox", the second names the operation. Each branch also tests the
    // method, and what fits none of them falls through to the 404 at the end. `trusted` decides
    // whether credentials are shown, not whether an operation is permitted.
    HttpResponse admin(const HttpRequest& r) {
        const auto& s = r.segments;
        const bool trusted = holds_admin_token(r);
        std::string what = s.size() > 1 ? s[1] : "";
        HttpResponse out;
        if (what.empty() && r.method == "GET") {
            Json info{{"service", "cr-sandbox"},
                            {"url", "https://127.0.0.1:" + std::to_string(port)},
                            {"http", "http://127.0.0.1:" + std::to_string(http_port)},
                            {"admin", Json::array({"GET /_sandbox/requests", "DELETE /_sandbox/requests",
                                                   "POST /_sandbox/reset", "GET /_sandbox/faults",
                                                   "POST /_sandbox/faults", "DELETE /_sandbox/faults",
                                                   "POST /_sandbox/tokens", "POST /_sandbox/message",
                                                   "GET /_sandbox/state", "GET /_sandbox/builds/last",
                                                   "GET /_sandbox/regions"})},
                            {"credentials",
                             "Requests and the state show credentials only to a caller that sends "
                             "\"Authorization: Bearer TOKEN\", TOKEN being the admin value of the ready line."}};
            if (registry_on) info["registry_backend"] = backend.origin();
            out.body = info.dump(2);
            return out;
        }
        if (what == "requests" && (r.method == "GET" || r.method == "DELETE")) {
            std::lock_guard<std::mutex> lock(log_mutex);
            if (r.method == "DELETE") {
                clear_log();
                out.status = 204;
                out.content_type.clear();
                return out;
            }
            Json list = Json::array();
            for (const auto& e : log) {
                // A copy, so that the redaction does not reach the log itself and a later caller
                // with the token still sees the values.
                Json headers = e.headers;
                bool form = false;
                for (auto it = headers.begin(); it != headers.end(); ++it) {
                    if (!trusted && is_secret_name(it.key())) *it = redacted_header(it.key(), it->get<std::string>());
                    // Found in the same pass over the headers: whether the body is a form, whose
                    // credential fields can be redacted by name.
                    form = form || (to_lower(it.key()) == "content-type" &&
                                    it->get<std::string>().find("application/x-www-form-urlencoded") !=
                                        std::string::npos);
                }
                list.push_back({{"seq", e.seq},
                                {"method", e.method},
                                {"path", e.path},
                                {"query", trusted ? e.query : redacted_form(e.query)},
                                {"headers", std::move(headers)},
                                {"body_size", e.body_size},
                                {"body", trusted || !form ? e.body : redacted_form(e.body)},
                                {"status", e.status}});
            }
            // Logged bodies may be binary, or cut in the middle of a character at 64 KiB. By
            // default dump() throws on invalid UTF-8; here such bytes are replaced.
            out.body = list.dump(-1, ' ', false, Json::error_handler_t::replace);
            return out;
        }
        if (what == "builds" && s.size() == 3 && s[2] == "last" && r.method == "GET") {
            std::lock_guard<std::mutex> lock(log_mutex);
            if (last_build.is_null()) return admin_error(404, "No build context has been received.");
            out.body = last_build.dump(-1, ' ', false, Json::error_handler_t::replace);
            return out;
        }
        if (what == "reset" && r.method == "POST") {
            // Run before log_mutex is taken, so the log is not locked while the service resets
            // itself. The admin token and the numbering of requests stay as they are.
            service.reset();
            std::lock_guard<std::mutex> lock(log_mutex);
            clear_log();
            faults.clear();
            last_build = Json();
            out.body = R"({"reset":true})";
            return out;
        }
        if (what == "faults") {
            std::lock_guard<std::mutex> lock(log_mutex);
            if (r.method == "GET") {
                Json list = Json::array();
                for (const auto& f : faults) {
                    list.push_back({{"method", f.method},
                                    {"path", f.path},
                                    {"count", f.remaining},
                                    {"action", f.action},
                                    {"status", f.status},
                                    {"body", f.body},
                                    {"content_type", f.content_type},
                                    {"delay_ms", f.delay_ms}});
                }
                out.body = list.dump();
                return out;
            }
            if (r.method == "DELETE") {
                faults.clear();
                out.status = 204;
                out.content_type.clear();
                return out;
            }
            if (r.method == "POST") {
                Json j = parse_json(r.body);
                if (j.is_discarded() || !j.is_object()) {
                    return admin_error(400, "A fault is a JSON object.");
                }
                Fault f;
                try {
                    // A missing member takes the default; one of the wrong type throws and is
                    // answered 400. Nothing is added to the list until all checks below have
                    // passed.
                    f.method = j.value("method", "*");
                    f.path = j.value("path", "");
                    f.remaining = j.value("count", 1);
                    f.action = j.value("action", "respond");
                    f.status = j.value("status", 500);
                    // A null body counts as none, and the answer then gets the made-up error text.
                    f.has_body = j.contains("body") && !j["body"].is_null();
                    if (f.has_body) f.body = j["body"].get<std::string>();
                    f.content_type = j.value("content_type", "application/json");
                    f.delay_ms = j.value("delay_ms", 0);
                } catch (const std::exception&) {
                    return admin_error(400, "A fault member has the wrong type.");
                }
                if (f.path.empty() || f.path[0] != '/') {
                    return admin_error(400, "A fault needs a path that begins with '/'.");
                }
                if (f.action != "respond" && f.action != "drop" && f.action != "truncate" &&
                    f.action != "delay") {
                    return admin_error(400, "The action must be respond, drop, truncate or delay.");
                }
                // The longest delay is 600,000 ms, ten minutes.
                if (f.remaining < 1 || f.status < 100 || f.status > 599 || f.delay_ms < 0 ||
                    f.delay_ms > 600000) {
                    return admin_error(400, "count, status or delay_ms is out of range.");
                }
                // Added at the end, so an older fault that matches the same request is used up
                // first.
                faults.push_back(f);
                out.status = 201;
                out.body = R"({"added":true})";
                return out;
            }
        }
        if (what == "tokens" && r.method == "POST") {
            // An empty body stands for {}, so that a caller content with the defaults need not
            // send one.
            Json j = parse_json(r.body.empty() ? "{}" : r.body);
            if (j.is_discarded() || !j.is_object()) return admin_error(400, "Expected a JSON object.");
            Json tokens;
            std::string account;
            int lifetime = 3600;
            try {
                account = j.value("account", "");
                lifetime = j.value("expires_in", 3600);
            } catch (const std::exception&) {
                return admin_error(400, "account must be a text and expires_in a number.");
            }
            if (!service.issue_tokens(account, lifetime, tokens)) {
                return admin_error(404, "No user of the fixture has the account '" + account + "'.");
            }
            out.body = tokens.dump();
            return out;
        }
        if (what == "message" && r.method == "POST") {
            Json j = parse_json(r.body);
            if (j.is_discarded() || !j.is_object() || !j.contains("message") || !j["message"].is_string()) {
                return admin_error(400, "Expected {\"message\": TEXT}.");
            }
            service.set_message(j["message"].get<std::string>());
            out.body = R"({"message":true})";
            return out;
        }
        if (what == "state" && r.method == "GET") {
            out.body = service.state(trusted).dump(2);
            return out;
        }
        if (what == "regions" && r.method == "GET") {
            out.body = service.regions_document();
            return out;
        }
        return admin_error(404, "No such admin operation: " + r.method + " " + r.raw_path);
    }
};

// The service is kept by reference and must outlive the server.
Server::Server(Service& service, TlsMaterial& tls) : m_impl(std::make_unique<Impl>(service, tls)) {}

// The serving threads use m_impl, so they have to end before it is destroyed.
Server::~Server() { stop(); }

// To be called before start(). Port 0 lets the system choose, and the port really bound is then
// available from port() and http_port().
bool Server::bind(int port, int http_port, std::string& error) {
    if (!m_impl->https.is_valid()) {
        error = "the TLS context could not be set up";
        return false;
    }
    auto bind_one = [&](httplib::Server& srv, int p, int& out) {
        if (p == 0) {
            out = srv.bind_to_any_port("127.0.0.1");
            return out > 0;
        }
        out = p;
        return srv.bind_to_port("127.0.0.1", p);
    };
    if (!bind_one(m_impl->https, port, m_impl->port)) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        return false;
    }
    if (!bind_one(m_impl->http, http_port, m_impl->http_port)) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(http_port);
        return false;
    }
    return true;
}

void Server::set_registry(const BackendAddress& backend, std::function<bool()> ready, const std::string& folder) {
    m_impl->backend = backend;
    m_impl->work_folder = folder;
    m_impl->backend_ready = std::move(ready);
    m_impl->registry_on = true;
    // The hook is stored in the service and holds a plain pointer, so it must not be run once this
    // server is gone.
    Impl* impl = m_impl.get();
    impl->service.set_backend_hook([impl](const BackendOp& op) {
        BackendReply reply;
        std::string error;
        auto auth = impl->internal_auth(op.repository);
        // Deleting a manifest by its digest takes all its tags with it, so those to be kept are
        // pushed again below. If tags v1, v2 and v3 share a digest and v3 is to go, this deletes
        // the digest, then puts the manifest back under v1 and v2.
        backend_request(impl->backend, "DELETE", "/v2/" + op.repository + "/manifests/" + op.digest, auth, "", reply,
                        64 * 1024, error);
        for (const auto& tag : op.keep_tags) {
            HeaderList headers = auth;
            headers.emplace_back("Content-Type", op.manifest_type);
            backend_request(impl->backend, "PUT", "/v2/" + op.repository + "/manifests/" + tag, headers, op.manifest,
                            reply, 64 * 1024, error);
        }
    });
}

int Server::port() const { return m_impl->port; }
const std::string& Server::admin_token() const { return m_impl->admin_token; }
int Server::http_port() const { return m_impl->http_port; }

// Requires a successful bind(). The wait ends after about 5 s (5,000 turns of at least 1 ms), even
// if a listener is not running by then.
void Server::start() {
    m_impl->https_thread = std::thread([this] { m_impl->https.listen_after_bind(); });
    m_impl->http_thread = std::thread([this] { m_impl->http.listen_after_bind(); });
    // Serving (and stoppable) before the caller announces the address.
    for (int i = 0; i < 5000 && !(m_impl->https.is_running() && m_impl->http.is_running()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Server::stop() {
    if (!m_impl) return;
    {
        std::lock_guard<std::mutex> lock(m_impl->stop_mutex);
        // Set under the mutex, so that a delayed request cannot test the flag and then miss the
        // notification. It comes before the listeners are stopped, because joining them waits for
        // the requests they still serve.
        m_impl->stopping = true;
    }
    m_impl->stop_cv.notify_all();
    m_impl->https.stop();
    m_impl->http.stop();
    // The test makes a second call harmless, such as the destructor's after an explicit stop(),
    // and covers a server that was not started.
    if (m_impl->https_thread.joinable()) m_impl->https_thread.join();
    if (m_impl->http_thread.joinable()) m_impl->http_thread.join();
}

}  // namespace cr::emu
