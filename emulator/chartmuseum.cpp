// ChartMuseum, on the plain HTTP port: a health check, the chart list, upload and
// download (/charts/<name>-<version>.tgz), behind basic authentication when the
// sandbox has a ChartMuseum user.
#include "responses.hpp"
#include "routes.hpp"
#include "state.hpp"
#include "util.hpp"

namespace cr::emu {
namespace {

HttpResponse health(Ctx&) { return json_response(200, {{"healthy", true}}); }

HttpResponse not_found(Ctx&) { return json_response(404, {{"error", "not found"}}); }

// Route guard: without a configured user every request passes. Otherwise the whole header value
// must match exactly; user "u" with password "p" expects "Basic dTpw". refusal is filled only when
// the result is false.
bool authorized(Ctx& c, HttpResponse& refusal) {
    if (!c.opt.chartmuseum_user.empty()) {
        std::string expected = "Basic " + base64(c.opt.chartmuseum_user + ":" + c.opt.chartmuseum_password);
        if (c.req.header("authorization") != expected) {
            refusal = json_response(401, {{"error", "unauthorized"}});
            refusal.headers.emplace_back("WWW-Authenticate", "Basic realm=\"ChartMuseum\"");
            return false;
        }
    }
    return true;
}

HttpResponse list_charts(Ctx& c) {
    Json list = Json::object();
    for (const auto& [key, digest] : c.st.charts) list[key] = digest;
    return json_response(200, list);
}

// The request body is the archive itself, and its name and version are read from inside it. Both
// maps are written under the same key, such as "web-1.2.0": the list reads the digests, the
// download reads the bytes. An existing key is refused with 409, so a stored chart is not
// overwritten.
HttpResponse upload_chart(Ctx& c) {
    std::string name;
    std::string version;
    std::string error;
    if (!chart_identity(c.req.body, name, version, error)) {
        return json_response(400, {{"error", error}});
    }
    std::string key = name + "-" + version;
    if (c.st.charts.count(key) > 0) {
        return json_response(409, {{"error", "file already exists"}});
    }
    c.st.charts[key] = "sha256:" + sha256_hex(c.req.body);
    c.st.chart_files[key] = c.req.body;
    return json_response(201, {{"saved", true}});
}

HttpResponse download_chart(Ctx& c) {
    const std::string& file = c.req.segments.back();
    const std::string suffix = ".tgz";
    // The size test comes first because the subtraction would wrap around for a name shorter than
    // the suffix. "web-1.2.0.tgz" has 13 characters, so the first 9 form the key "web-1.2.0"; a
    // bare ".tgz" gets the 404.
    if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
        auto found = c.st.chart_files.find(file.substr(0, file.size() - suffix.size()));
        if (found != c.st.chart_files.end()) {
            HttpResponse response;
            response.content_type = "application/x-tar";
            response.body = found->second;
            return response;
        }
    }
    return json_response(404, {{"error", "not found"}});
}

}  // namespace

std::vector<Route> chartmuseum_routes() {
    // The health routes carry no guard, so a probe needs no credentials. The not_found entry for
    // /api/charts does carry it, so that path asks for credentials before it answers 404.
    return {
        {"GET", "/health", health},
        {"", "/health/**", not_found},
        {"GET", "/api/charts", list_charts, authorized},
        {"POST", "/api/charts", upload_chart, authorized},
        {"", "/api/charts", not_found, authorized},
        {"GET", "/charts/*", download_chart, authorized},
    };
}

}  // namespace cr::emu
