// The backing registry that the sandbox runs as its own child: Debian's
// docker-registry on a free loopback port, its configuration and storage in the
// sandbox's folder, trusting the sandbox's token key.
#pragma once

#include <sys/types.h>

#include <string>

#include "backend_http.hpp"

namespace cr::emu {

extern const char* const k_registry_program;  // /usr/bin/docker-registry

struct RegistryChildConfig {
    std::string folder;       // configuration, storage and log go here
    std::string realm;        // https://127.0.0.1:PORT/registry/token
    std::string service;      // the tokens' audience
    std::string issuer;
    std::string token_cert_pem;
};

class RegistryChild {
  public:
    RegistryChild() = default;
    RegistryChild(const RegistryChild&) = delete;
    RegistryChild& operator=(const RegistryChild&) = delete;
    ~RegistryChild() { stop(); }

    // Starts the program (not waiting for it to serve). False with `error` when it cannot.
    bool start(const RegistryChildConfig& config, std::string& error);
    // Waits until it answers on its port, up to `timeout_ms`; false when it does not
    // (or has exited).
    bool wait_ready(int timeout_ms);
    // Stops it (TERM, then KILL after a few seconds) and reaps it. Safe to call twice.
    void stop();
    const BackendAddress& address() const { return m_address; }
    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
    BackendAddress m_address;
    std::string m_log;
};

}  // namespace cr::emu
