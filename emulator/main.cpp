// cr-sandbox: local emulator of the hosted services the plug-in talks to.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "home.hpp"
#include "registry_child.hpp"
#include "private_files.hpp"
#include "server.hpp"
#include "service.hpp"
#include "tls.hpp"
#include "token_signer.hpp"
#include "util.hpp"

namespace {

// The sandbox's own temporary folder (the CA file's), removed on every way out.
struct TempFolder {
    // Empty means there is nothing to delete. It is set only once the folder exists, and remove()
    // empties it again, so the explicit call at the end of main and the destructor do not both
    // delete.
    std::string path;
    TempFolder() = default;
    // A copy would delete the same folder a second time, possibly while the other object still
    // uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() { remove(); }
    void remove() {
        if (!path.empty()) {
            std::error_code ignored;
            // The error_code overload reports a failure instead of throwing, which matters because
            // the destructor runs this too.
            std::filesystem::remove_all(path, ignored);
            path.clear();
        }
    }
};

// Keep the ready line quoted here in step with the printf in main. This text is also printed after
// an unknown option, there without k_admin_help.
const char* k_usage =
    "Usage: cr-sandbox [options]\n"
    "\n"
    "Plays the registry API, the scanning service, the IAM token service, the regions\n"
    "document and ChartMuseum on 127.0.0.1. The first line on standard output is\n"
    "  cr-sandbox ready url=https://127.0.0.1:PORT http=http://127.0.0.1:PORT ca=CA_FILE admin=TOKEN\n"
    "The admin interface (/_sandbox/ on either port) shows credentials in the requests it\n"
    "recorded and in the state only to a caller that sends \"Authorization: Bearer TOKEN\".\n"
    "\n"
    "Options:\n"
    "  --port N                 HTTPS port (default 0: any free port)\n"
    "  --http-port N            plain HTTP port for ChartMuseum and the admin interface (default 0)\n"
    "  --fixture FILE           seed the state from FILE instead of the built-in fixture\n"
    "  --print-fixture          print the built-in fixture and exit\n"
    "  --generate-images N      add N generated images to the first account (benchmarks)\n"
    "  --save FILE              write the state to FILE (fixture format) on exit\n"
    "  --ca-file FILE           where to write the CA certificate (default: a temporary folder)\n"
    "  --chartmuseum-user U     require basic authentication on POST /api/charts\n"
    "  --chartmuseum-password P (or the environment variable CR_SANDBOX_CHARTMUSEUM_PASSWORD,\n"
    "                           which other local users cannot read from the process list)\n"
    "  --exit-on-stdin-eof      stop when standard input is closed\n"
    "  --write-home DIR         write DIR/.velmora (host configuration, plug-in settings)\n"
    "                           pointed at this sandbox and logged in; use it with\n"
    "                           VELMORA_HOME=DIR and SSL_CERT_FILE=CA_FILE\n"
    "  --home-account ID        account targeted in that configuration (default: the\n"
    "                           first account of the fixture)\n"
    "  --registry-backend URL   pass /v2/ to the registry at URL (http://HOST:PORT) instead\n"
    "                           of starting docker-registry\n"
    "  --no-registry            serve no /v2/ (start no registry)\n"
    "  --docker-certs-dir DIR   write the CA as DIR/127.0.0.1:PORT/ca.crt (for docker's\n"
    "                           certs.d), removed when the sandbox stops\n"
    "  --version                print the version and exit\n"
    "  --help                   show this help\n";

// The admin interface and the faults it injects (after the options in --help,
// and in the manual page made from it).
const char* k_admin_help =
    "\n"
    "Admin interface:\n"
    "Served on both ports (plain HTTP is easiest). Admin requests are not recorded\n"
    "and never hit a fault. Credentials in the recorded requests and the state read\n"
    "[redacted] unless the request carries -H 'Authorization: Bearer TOKEN', TOKEN\n"
    "being the admin= value of the ready line.\n"
    "  GET /_sandbox/requests     the requests received, oldest first: seq, method,\n"
    "                             path, query, headers, body_size, body (first\n"
    "                             64 KiB), status (0 = connection dropped)\n"
    "  DELETE /_sandbox/requests  forget them\n"
    "  POST /_sandbox/reset       state back to the fixture; requests and faults\n"
    "                             cleared (issued tokens become invalid)\n"
    "  POST /_sandbox/faults      add a fault (below)\n"
    "  GET /_sandbox/faults       list the pending faults\n"
    "  DELETE /_sandbox/faults    remove the pending faults\n"
    "  POST /_sandbox/tokens      {\"account\": ID, \"expires_in\": SECONDS}: an\n"
    "                             access_token, refresh_token and token_type;\n"
    "                             0 gives an already expired token\n"
    "  POST /_sandbox/message     {\"message\": TEXT}: the message of the day;\n"
    "                             empty = none\n"
    "  GET /_sandbox/state        the whole state in fixture format\n"
    "  GET /_sandbox/regions      the regions document\n"
    "  GET /_sandbox/builds/last  the build context of the last build request\n"
    "\n"
    "Fault actions:\n"
    "A fault is a JSON object POSTed to /_sandbox/faults. It applies to the next\n"
    "\"count\" (default 1) requests whose \"method\" (default \"*\", any) and \"path\"\n"
    "(exact, or a prefix when it ends with \"*\") match. \"status\" (default 500),\n"
    "\"body\", \"content_type\" (default application/json) and \"delay_ms\" (default\n"
    "0, at most 600000; it delays every action) shape the answer, and \"action\"\n"
    "(default respond) is one of the following.\n"
    "  respond    answer \"status\" with \"body\" as given; without \"body\", with the\n"
    "             API's JSON error body\n"
    "  drop       close the connection without an answer\n"
    "  truncate   announce the answer (or \"body\" with \"status\") in full, then\n"
    "             cut it in the middle\n"
    "  delay      wait \"delay_ms\", then answer normally\n"
    "For example, to answer the next image list with 503:\n"
    "  curl -X POST -d '{\"path\": \"/api/v1/images\", \"status\": 503}' \\\n"
    "    http://127.0.0.1:HTTP_PORT/_sandbox/faults\n";

// Accepts 0, which asks for any free port, up to 65535. Empty text and trailing characters ("80x")
// are refused, and a number too big for long is clamped by strtol and so fails the range check.
// `out` changes only on success.
bool parse_port(const char* text, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// Works in a fixed order: options, fixture, TLS material, temporary folder, binding, registry,
// files for clients, ready line, then waiting for a stop signal and cleaning up. Errors in the
// options exit with 2, later failures with 1. Each stage uses results of earlier ones, above all
// the port number, which is known only after binding.
int main(int argc, char** argv) {
    int port = 0;
    int http_port = 0;
    std::string fixture_path;
    std::string save_path;
    std::string ca_path;
    bool exit_on_eof = false;
    std::string home_dir;
    std::string home_account;
    cr::emu::ServiceOptions options;
    std::string registry_url;
    // Filled from --registry-backend while the options are read, or from the started child once
    // that has an address.
    cr::emu::BackendAddress registry_address;
    bool no_registry = false;
    std::string certs_dir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances `i` past the value, so the loop does not read it as an option. std::exit skips
        // the destructors of main's locals, which leaves nothing behind here because the temporary
        // folder is created only after the options.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cr-sandbox: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(k_usage, stdout);
            std::fputs(k_admin_help, stdout);
            return 0;
        } else if (a == "--version") {
            std::fputs("cr-sandbox version " CR_SANDBOX_VERSION "\n", stdout);
            return 0;
        } else if (a == "--port") {
            if (!parse_port(value("--port"), port)) {
                std::fprintf(stderr, "cr-sandbox: invalid port\n");
                return 2;
            }
        } else if (a == "--http-port") {
            if (!parse_port(value("--http-port"), http_port)) {
                std::fprintf(stderr, "cr-sandbox: invalid port\n");
                return 2;
            }
        } else if (a == "--fixture") {
            fixture_path = value("--fixture");
        } else if (a == "--print-fixture") {
            // Printed as soon as the option is met, so options after it are not even checked.
            std::fwrite(cr::emu::default_fixture_text().data(), 1, cr::emu::default_fixture_text().size(),
                        stdout);
            return 0;
        } else if (a == "--generate-images") {
            const char* v = value("--generate-images");
            char* end = nullptr;
            long n = std::strtol(v, &end, 10);
            // strtol clamps a number that is too large, and the upper bound then refuses it; the
            // bound also makes the cast to int below lossless.
            if (end == v || *end != '\0' || n < 0 || n > 1000000) {
                std::fprintf(stderr, "cr-sandbox: --generate-images takes a number from 0 to 1000000\n");
                return 2;
            }
            options.generate_images = static_cast<int>(n);
        } else if (a == "--save") {
            save_path = value("--save");
        } else if (a == "--ca-file") {
            ca_path = value("--ca-file");
        } else if (a == "--chartmuseum-user") {
            options.chartmuseum_user = value("--chartmuseum-user");
        } else if (a == "--chartmuseum-password") {
            options.chartmuseum_password = value("--chartmuseum-password");
        } else if (a == "--write-home") {
            home_dir = value("--write-home");
        } else if (a == "--home-account") {
            home_account = value("--home-account");
        } else if (a == "--registry-backend") {
            registry_url = value("--registry-backend");
            // Checked while the options are read, so that a malformed URL ends the program before
            // any file or folder is made.
            if (!cr::emu::parse_backend_url(registry_url, registry_address)) {
                std::fprintf(stderr, "cr-sandbox: --registry-backend takes http://HOST:PORT\n");
                return 2;
            }
        } else if (a == "--no-registry") {
            no_registry = true;
        } else if (a == "--docker-certs-dir") {
            certs_dir = value("--docker-certs-dir");
        } else if (a == "--exit-on-stdin-eof") {
            exit_on_eof = true;
        } else {
            std::fprintf(stderr, "cr-sandbox: unknown option '%s'\n%s", a.c_str(), k_usage);
            return 2;
        }
    }

    // The environment variable counts only when a user was given without a password; a password on
    // the command line wins.
    if (!options.chartmuseum_user.empty() && options.chartmuseum_password.empty()) {
        if (const char* p = std::getenv("CR_SANDBOX_CHARTMUSEUM_PASSWORD")) {
            options.chartmuseum_password = p;
        }
    }

    // Block the stop signals in every thread; the main thread waits for them below.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // A new thread inherits the signal mask of its creator, so this must come before the first
    // thread is started. Otherwise a stop signal could reach a thread that does not block it and
    // end the process by default action, without any cleanup. A signal that arrives during the
    // setup stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    cr::emu::Json fixture;
    try {
        if (fixture_path.empty()) {
            fixture = cr::emu::Service::default_fixture();
        } else {
            std::ifstream in(fixture_path, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "cr-sandbox: cannot read the fixture %s\n", fixture_path.c_str());
                return 1;
            }
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            // Has to come before the parse, for the reason given at parse_json. The throwing
            // Json::parse is used afterwards, instead of parse_json, because its exception says
            // what is wrong with the fixture and the message below passes that on.
            if (cr::emu::json_too_deep(text)) {
                std::fprintf(stderr, "cr-sandbox: the fixture %s nests arrays or objects more than %d levels deep\n",
                             fixture_path.c_str(), cr::emu::json_max_depth());
                return 1;
            }
            fixture = cr::emu::Json::parse(text);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cr-sandbox: the fixture is not valid JSON: %s\n", e.what());
        return 1;
    }

    cr::emu::TlsMaterial tls;
    std::string error;
    if (!cr::emu::make_tls_material(tls, error)) {
        std::fprintf(stderr, "cr-sandbox: %s\n", error.c_str());
        return 1;
    }
    // The sandbox's folder: the CA file (unless placed elsewhere) and the registry's
    // configuration and storage.
    TempFolder temp_dir;
    {
        // mkdtemp replaces the X characters in place, so the string must be writable and holds the
        // real name afterwards. The folder it creates is accessible to its owner only.
        std::string tmpl = (std::filesystem::temp_directory_path() / "cr-sandbox-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::fprintf(stderr, "cr-sandbox: cannot create a temporary folder\n");
            return 1;
        }
        // Assigned only after success, so a failed mkdtemp leaves nothing for the destructor to
        // remove.
        temp_dir.path = tmpl;
    }

    // A child registry is started only if no other registry was named. A missing program is no
    // error: the warning is printed and everything but /v2/ still runs.
    bool run_child = !no_registry && registry_url.empty();
    if (run_child && ::access(cr::emu::k_registry_program, X_OK) != 0) {
        std::fprintf(stderr,
                     "cr-sandbox: %s is not installed: no registry protocol (/v2/) is served; install the "
                     "package docker-registry to push and pull images\n",
                     cr::emu::k_registry_program);
        run_child = false;
    }
    // A registry at a given URL needs the signer as much as the child does. It must be in
    // `options` before the Service is built from them, and its presence later tells whether there
    // is a registry to connect at all.
    if (run_child || !registry_url.empty()) {
        try {
            options.token_signer = std::make_shared<const cr::emu::TokenSigner>();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cr-sandbox: %s\n", e.what());
            return 1;
        }
    }
    if (ca_path.empty()) {
        ca_path = temp_dir.path + "/ca.pem";
        // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and the
        // file is then created relative to this descriptor.
        int dir = ::open(temp_dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        bool ok = dir >= 0 && cr::emu::create_private_file(dir, "ca.pem", tls.ca_pem, ca_path, error);
        // With no descriptor, the && above skips create_private_file, so nothing else has filled
        // in `error`.
        if (dir < 0) error = "cannot open " + temp_dir.path;
        if (dir >= 0) ::close(dir);
        if (!ok) {
            std::fprintf(stderr, "cr-sandbox: %s\n", error.c_str());
            return 1;
        }
    } else if (!cr::emu::replace_private_file(ca_path, tls.ca_pem, error)) {
        std::fprintf(stderr, "cr-sandbox: %s\n", error.c_str());
        return 1;
    }

    // The order of declaration matters, since locals are destroyed in reverse: first the child
    // declared below, then the server, then the service it was built on, and last the temporary
    // folder. On an early return the registry thus stops before its storage is deleted.
    std::unique_ptr<cr::emu::Service> service;
    std::unique_ptr<cr::emu::Server> server;
    try {
        // The registry host is known only after binding; bind first with a placeholder.
        service = std::make_unique<cr::emu::Service>(fixture, options);
        server = std::make_unique<cr::emu::Server>(*service, tls);
        if (!server->bind(port, http_port, error)) {
            std::fprintf(stderr, "cr-sandbox: %s\n", error.c_str());
            return 1;
        }
        // With --port 0 the system picks the port, so the number is read back from the server. The
        // service was built before that and has to be told through its setter.
        options.registry_host = "127.0.0.1:" + std::to_string(server->port());
        service->set_registry_host(options.registry_host);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cr-sandbox: %s\n", e.what());
        return 1;
    }
    // Stopped on every way out: by its destructor on the early returns, explicitly after a
    // stop signal, and by the kernel (parent-death signal) should the sandbox itself die.
    cr::emu::RegistryChild child;
    if (run_child) {
        cr::emu::RegistryChildConfig rc;
        rc.folder = temp_dir.path;
        // The realm is the address a registry gives its clients for fetching a token, so it needs
        // the bound port. Service name and issuer come from the same `options` the Service got,
        // and the certificate from the same signer; if they differed, the registry would refuse
        // the tokens.
        rc.realm = "https://127.0.0.1:" + std::to_string(server->port()) + "/registry/token";
        rc.service = options.registry_service;
        rc.issuer = options.token_issuer;
        rc.token_cert_pem = options.token_signer->certificate_pem();
        if (!child.start(rc, error)) {
            std::fprintf(stderr, "cr-sandbox: %s\n", error.c_str());
            return 1;
        }
        registry_address = child.address();
    }
    if (options.token_signer) {
        // Requests wait for the registry's start; its result is kept.
        auto ready_mutex = std::make_shared<std::mutex>();
        // 0 = not waited yet, 1 = ready, -1 = failed. A registry given by URL starts at 1, so the
        // callback never waits for it and never touches `started`, which is null in that case.
        auto ready_state = std::make_shared<int>(run_child ? 0 : 1);
        // A plain pointer: `child` must outlive every call of the callback, which is why the
        // server is stopped before main returns and destroys it.
        cr::emu::RegistryChild* started = run_child ? &child : nullptr;
        server->set_registry(registry_address, [ready_mutex, ready_state, started] {
            // Held during the whole wait, so requests that arrive together queue here; the first
            // one waits up to 30 seconds and the others find its result. After a failure later
            // requests are turned down at once.
            std::lock_guard<std::mutex> lock(*ready_mutex);
            if (*ready_state == 0) {
                *ready_state = started->wait_ready(30000) ? 1 : -1;
                if (*ready_state < 0) {
                    std::fprintf(stderr, "cr-sandbox: %s did not start; see registry.log in the sandbox's folder\n",
                                 cr::emu::k_registry_program);
                }
            }
            return *ready_state > 0;
        }, temp_dir.path);
    }
    std::string certs_written;
    if (!certs_dir.empty()) {
        // Docker looks for the CA of a registry in a folder named HOST:PORT, so this too has to
        // wait until the port is known.
        std::string dir = certs_dir + "/127.0.0.1:" + std::to_string(server->port());
        int fd = cr::emu::open_folder(dir, true, error);
        // The descriptor only proves that the folder could be opened; the file is written by path,
        // so it is closed at once.
        if (fd >= 0) ::close(fd);
        if (fd < 0 || !cr::emu::replace_private_file(dir + "/ca.crt", tls.ca_pem, error)) {
            std::fprintf(stderr, "cr-sandbox: %s\n", error.c_str());
            return 1;
        }
        certs_written = dir;
    }
    // Does nothing until a certificate was written, and nothing on a second call, because the path
    // is cleared. As a plain lambda it does not run by itself: each return after this point must
    // call it first.
    auto remove_certs = [&certs_written] {
        if (certs_written.empty()) return;
        std::error_code ec;
        std::filesystem::remove(certs_written + "/ca.crt", ec);
        std::filesystem::remove(certs_written, ec);  // only when empty
        certs_written.clear();
    };
    // Written after binding, as the configuration contains the port, and before the ready line, so
    // that whoever waits for that line finds the configuration complete.
    if (!home_dir.empty()) {
        std::string base = "https://127.0.0.1:" + std::to_string(server->port());
        if (!cr::emu::write_home(*service, home_dir, home_account, base, error)) {
            std::fprintf(stderr, "cr-sandbox: %s\n", error.c_str());
            remove_certs();
            return 1;
        }
    }
    // The server starts before the ready line is printed, so a client that reacts to the line at
    // once is not too early.
    server->start();
    std::printf("cr-sandbox ready url=https://127.0.0.1:%d http=http://127.0.0.1:%d ca=%s admin=%s\n",
                server->port(), server->http_port(), ca_path.c_str(), server->admin_token().c_str());
    // Standard output is fully buffered when it goes to a pipe; without the flush a parent process
    // waiting for the line would not see it.
    std::fflush(stdout);

    if (exit_on_eof) {
        // Detached because it may still be blocked in read when another signal ends the program,
        // and a join would then hang. SIGTERM goes to the whole process, where sigwait in the main
        // thread takes it; raise() would leave it pending on this thread, which blocks it.
        std::thread([] {
            char buf[256];
            while (true) {
                ssize_t n = ::read(0, buf, sizeof buf);
                // Input is read and thrown away. End of file or a real error ends the loop; an
                // interrupted read is tried again.
                if (n == 0 || (n < 0 && errno != EINTR)) break;
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }

    int sig = 0;
    // Takes the blocked signal synchronously, so the cleanup below runs as ordinary code and not
    // under the limits of a signal handler.
    sigwait(&stop_signals, &sig);
    // First, since stopping waits for requests in progress (a delayed fault, a
    // kept-alive connection), and whoever stopped us may not wait that long.
    child.stop();
    remove_certs();
    // Comes after child.stop(), since the registry keeps its configuration and storage in this
    // folder.
    temp_dir.remove();
    server->stop();
    if (!save_path.empty()) {
        // Read only after server->stop() has waited for requests in progress, so the changes they
        // made are saved too. Should saving fail, the cleanup is already done and only the exit
        // code changes.
        std::string text = service->state().dump(2) + "\n";
        if (!cr::emu::replace_private_file(save_path, text, error)) {
            std::fprintf(stderr, "cr-sandbox: cannot save the state: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
