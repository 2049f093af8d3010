// The route tables: which handler answers a request, found by method and path. Each
// service file contributes its routes; a route may have a guard that checks the caller
// first (the API's bearer token, ChartMuseum's password) and answers in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http.hpp"
#include "service.hpp"

namespace cr::emu {

struct Account;

struct Ctx {
    const HttpRequest& req;
    Service::State& st;
    const ServiceOptions& opt;
    Account* account = nullptr;
};

using Handler = HttpResponse (*)(Ctx& c);
// Returns false, with the refusal in `refusal`, when the request may not go on.
using Guard = bool (*)(Ctx& c, HttpResponse& refusal);

struct Route {
    // `method` empty matches any method. `pattern` is a path such as
    // "/api/v1/tokens/*": literal segments (compared with the percent-decoded ones), "*"
    // for any one segment and, last, "**" for any number of segments (none included).
    Route(std::string method, std::string_view pattern, Handler handler, Guard guard = nullptr);
    bool matches(const HttpRequest& req) const;

    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    Guard guard;
};

// The first route that matches answers, after its guard.
HttpResponse dispatch(const std::vector<Route>& routes, Ctx& c);
// The answer to a request: the HTTPS table, or the plain HTTP one (ChartMuseum only).
HttpResponse route(Ctx& c);
// The API's 404 for a path or method no route serves.
HttpResponse no_such_operation(Ctx& c);

// The routes of each service, in the order they are tried.
std::vector<Route> regions_routes();      // regions.cpp
std::vector<Route> iam_routes();          // iam.cpp
std::vector<Route> registry_routes();     // registry.cpp
std::vector<Route> scanning_routes();     // scanning.cpp
std::vector<Route> chartmuseum_routes();  // chartmuseum.cpp
std::vector<Route> registry_auth_routes();  // registry_auth.cpp

}  // namespace cr::emu
