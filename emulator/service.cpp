// The Service object: its lock and the entry points that take it. The services answer
// through the route tables (routes.cpp), one file each; the state is in state.hpp.
#include "service.hpp"

#include "responses.hpp"
#include "routes.hpp"
#include "state.hpp"

namespace cr::emu {

// Loads from the member, since the parameter has been moved from by then.
Service::Service(Json fixture, ServiceOptions options)
    : m_fixture(std::move(fixture)), m_options(std::move(options)) {
    load(m_fixture);
}

Service::~Service() = default;

// Routes under the lock, then runs the queued registry work once the inner block has released it;
// the answer is returned only after that work. An exception becomes a 500, and work queued before
// it was thrown still runs.
HttpResponse Service::handle(const HttpRequest& request) {
    HttpResponse out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        try {
            Ctx c{request, *m_state, m_options};
            out = route(c);
        } catch (const std::exception& e) {
            out = api_error(500, "CRG0001E");
        }
    }
    run_backend_ops();
    return out;
}

void Service::set_backend_hook(std::function<void(const BackendOp&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_backend_hook = std::move(hook);
}

// Takes the queue and a copy of the hook under the lock, then calls the hook without it: m_mutex
// is not recursive, so a hook that calls back into this Service would otherwise deadlock. With no
// hook set, the queued work is dropped.
void Service::run_backend_ops() {
    std::vector<BackendOp> ops;
    std::function<void(const BackendOp&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ops.swap(m_state->backend_ops);
        hook = m_backend_hook;
    }
    if (!hook) return;
    for (const auto& op : ops) hook(op);
}

// `id` and `name` are left untouched when the result is false.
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

}  // namespace cr::emu
