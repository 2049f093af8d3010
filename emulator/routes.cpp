/*
 * Finds the handler for a request by walking an ordered table, one for HTTPS and one for plain
 * HTTP. The first route that matches decides, so specific routes must stand before the catch-all
 * that closes each table. A guard runs before its handler and can answer instead.
 */
#include "routes.hpp"

#include "responses.hpp"
#include "util.hpp"

namespace cr::emu {
namespace {

HttpResponse plain_http_not_found(Ctx&) {
    return json_response(
        404, {{"error", "not found"}, {"message", "The plain HTTP port serves ChartMuseum only."}});
}

std::vector<Route> concatenate(std::initializer_list<std::vector<Route>> parts) {
    std::vector<Route> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<Route>& https_routes() {
    static const std::vector<Route> routes = concatenate({regions_routes(),
                                                          iam_routes(),
                                                          registry_auth_routes(),
                                                          registry_routes(),
                                                          scanning_routes(),
                                                          {{"", "/**", no_such_operation}}});
    return routes;
}

const std::vector<Route>& http_routes() {
    static const std::vector<Route> routes =
        concatenate({chartmuseum_routes(), {{"", "/**", plain_http_not_found}}});
    return routes;
}

}  // namespace

Route::Route(std::string method_, std::string_view pattern, Handler handler_, Guard guard_)
    : method(std::move(method_)), handler(handler_), guard(guard_) {
    split_path(std::string(pattern), segments);
}

bool Route::matches(const HttpRequest& req) const {
    if (!method.empty() && method != req.method) return false;
    const auto& s = req.segments;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i] == "**" && i + 1 == segments.size()) return true;
        if (i >= s.size()) return false;
        if (segments[i] != "*" && segments[i] != s[i]) return false;
    }
    return s.size() == segments.size();
}

HttpResponse dispatch(const std::vector<Route>& routes, Ctx& c) {
    for (const auto& r : routes) {
        if (!r.matches(c.req)) continue;
        HttpResponse refusal;
        // A refusal ends the search; later routes that would also match are not tried.
        if (r.guard != nullptr && !r.guard(c, refusal)) return refusal;
        return r.handler(c);
    }
    return no_such_operation(c);
}

HttpResponse route(Ctx& c) { return dispatch(c.req.https ? https_routes() : http_routes(), c); }

HttpResponse no_such_operation(Ctx& c) {
    return api_error(404, "CRG0404E", "No such API operation: " + c.req.method + " " + c.req.raw_path);
}

}  // namespace cr::emu
