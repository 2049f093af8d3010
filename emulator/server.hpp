// The sandbox's two listeners (HTTPS for the services, plain HTTP for ChartMuseum) and
// its /_sandbox/ admin interface: request log, reset, fault injection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend_http.hpp"

#include "service.hpp"
#include "tls.hpp"

namespace cr::emu {

class Server {
  public:
    Server(Service& service, TlsMaterial& tls);
    ~Server();
    // Binds 127.0.0.1:port (0 = any free port) for HTTPS and http_port for plain HTTP.
    bool bind(int port, int http_port, std::string& error);
    int port() const;
    int http_port() const;
    // Serves the registry protocol (/v2/) on the HTTPS port, passed through to the
    // registry at `backend`; `ready` waits until it serves (false: it never will). Build
    // contexts are kept in `folder` until the built image is pushed.
    void set_registry(const BackendAddress& backend, std::function<bool()> ready, const std::string& folder);
    // Shows credentials in the request log and the state to an admin request that sends
    // it as a bearer token; printed on the ready line.
    const std::string& admin_token() const;
    // Serves on background threads until stop().
    void start();
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace cr::emu
