// The regions document (GET /static/qrxregions): every region of the fixture, each
// served by the sandbox's own HTTPS port.
#include "routes.hpp"
#include "state.hpp"

namespace cr::emu {
namespace {

std::string regions_text(const Service::State& st, const std::string& registry_host) {
    Json doc = Json::array();
    for (const auto& r : st.regions) {
        Json j;
        j["name"] = r.name;
        j["registryUrls"] = Json::array({registry_host});
        j["aliases"] = r.aliases;
        j["primaryDomain"] = registry_host;
        if (r.hidden) j["hidden"] = true;
        doc.push_back(j);
    }
    return doc.dump();
}

HttpResponse regions(Ctx& c) {
    HttpResponse r;
    r.body = regions_text(c.st, c.opt.registry_host);
    return r;
}

}  // namespace

std::vector<Route> regions_routes() {
    return {{"GET", "/static/qrxregions", regions}, {"GET", "/static/qrxregions/", regions}};
}

std::string Service::regions_document() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return regions_text(*m_state, m_options.registry_host);
}

}  // namespace cr::emu
