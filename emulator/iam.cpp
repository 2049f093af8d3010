/*
 * Issues the sandbox's tokens and checks them on API requests, both against the maps in
 * Service::State. handle_iam and Service::issue_tokens share mint_tokens, which records each
 * access token with its user and expiry. authenticate looks the presented token up in that map and
 * never parses the JWT, so a token that was not recorded there is refused whatever it contains.
 */
#include "iam.hpp"

#include <algorithm>

#include "responses.hpp"
#include "state.hpp"
#include "util.hpp"

namespace cr::emu {
namespace {

HttpResponse iam_error(int status, const std::string& code, const std::string& message,
                       const std::string& details = "") {
    Json j{{"errorCode", code}, {"errorMessage", message}};
    if (!details.empty()) j["errorDetails"] = details;
    return json_response(status, j);
}

struct Tokens {
    std::string access;
    std::string refresh;
};

// An access token of `user` that expires at `exp`, and a new refresh token.
Tokens mint_tokens(Service::State& st, const std::string& user, std::int64_t exp) {
    // The random jti keeps tokens apart: two for the same user with the same expiry second could
    // otherwise be equal and share one map entry.
    std::string access =
        make_jwt({{"iss", "cr-sandbox-iam"}, {"sub", user}, {"exp", exp}, {"jti", uuid4()}}, st.token_key);
    st.access_tokens[access] = {user, exp};
    std::string refresh = "sandbox-refresh-" + random_hex(16);
    st.refresh_tokens[refresh] = user;
    return {access, refresh};
}

HttpResponse token_method_not_allowed(Ctx&) { return iam_error(405, "VXNIM0405E", "Method not allowed"); }

HttpResponse handle_iam(Ctx& c) {
    const HttpRequest& req = c.req;
    std::string auth = req.header("authorization");
    std::string expected = "Basic " + base64(c.st.client_id + ":" + c.st.client_secret);
    if (auth != expected) {
        return iam_error(401, "VXNIM0400E", "Invalid client credentials",
                         "The OAuth client identifier or secret in the Authorization header is not "
                         "valid.");
    }
    std::string ct = req.header("content-type");
    // Comparing only the start lets parameters such as "; charset=utf-8" follow the type.
    if (ct.rfind("application/x-www-form-urlencoded", 0) != 0) {
        return iam_error(400, "VXNIM0109E", "Unsupported content type", "The request must be form encoded.");
    }
    auto form = parse_form(req.body);
    auto get = [&](const char* k) {
        auto it = form.find(k);
        return it == form.end() ? std::string() : it->second;
    };
    std::string grant = get("grant_type");
    if (grant != "refresh_token") {
        return iam_error(400, "VXNIM0103E", "Unsupported grant type",
                         "The grant type '" + grant + "' is not supported.");
    }
    // The entry is only read: the refresh token stays in the map and can be exchanged again, while
    // each exchange adds a new pair.
    auto it = c.st.refresh_tokens.find(get("refresh_token"));
    if (get("refresh_token").empty() || it == c.st.refresh_tokens.end()) {
        return iam_error(400, "VXNIM0407E", "Provided refresh token is invalid");
    }
    std::string user = it->second;
    std::int64_t exp = now_s() + c.st.token_lifetime;
    Tokens tokens = mint_tokens(c.st, user, exp);
    return json_response(200, {{"access_token", tokens.access},
                               {"refresh_token", tokens.refresh},
                               {"token_type", "Bearer"},
                               {"expires_in", c.st.token_lifetime},
                               {"expiration", exp},
                               {"scope", "ostrel openid"}});
}

}  // namespace

bool authenticate(Ctx& c, HttpResponse& err) {
    std::string auth = c.req.header("authorization");
    if (auth.empty()) {
        err = api_error(400, "CRG0003E");
        return false;
    }
    std::string token = auth;
    // "Bearer " is seven characters long. A header without that prefix is taken whole as the
    // token.
    if (auth.rfind("Bearer ", 0) == 0 || auth.rfind("bearer ", 0) == 0) {
        token = auth.substr(7);
    }
    auto it = c.st.access_tokens.find(token);
    // The expiry second itself counts as expired: a token with `expires` 1000 is refused once
    // now_s() is 1000.
    if (it == c.st.access_tokens.end() || it->second.expires <= now_s()) {
        err = api_error(401, "CRG0014E");
        return false;
    }
    std::string region = c.req.header("x-region");
    for (const auto& r : c.st.regions) {
        // "global" also selects the region named "international". Only a match on a disabled
        // region ends the request here; a name that matches no region goes on to the account
        // checks.
        bool match = r.name == region || (region == "global" && r.name == "international") ||
                     std::find(r.aliases.begin(), r.aliases.end(), region) != r.aliases.end();
        if (match && r.disabled) {
            err = api_error(403, "CRG0015E");
            return false;
        }
    }
    std::string account = c.req.header("account");
    if (account.empty()) {
        err = api_error(400, "CRG0007E");
        return false;
    }
    const auto& allowed = c.st.users[it->second.user];
    // `c.account` is assigned before the remaining checks, so it may be set even when this returns
    // false; use it only after true. An unknown account and one the user does not hold get the
    // same error.
    c.account = c.st.account(account);
    if (c.account == nullptr || std::find(allowed.begin(), allowed.end(), account) == allowed.end()) {
        err = api_error(401, "CRG0009E");
        return false;
    }
    if (c.account->suspended) {
        err = api_error(403, "CRG0012E");
        return false;
    }
    return true;
}

std::vector<Route> iam_routes() {
    return {{"POST", "/identity/token", handle_iam}, {"", "/identity/token", token_method_not_allowed}};
}

// Takes m_mutex because minting changes the token maps. The token belongs to the first user, in
// the map's order, who holds the account; if there is none, `out` stays as it was.
bool Service::issue_tokens(const std::string& account, int lifetime_s, Json& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    State& st = *m_state;
    std::string user;
    for (const auto& [id, accounts] : st.users) {
        if (std::find(accounts.begin(), accounts.end(), account) != accounts.end()) {
            user = id;
            break;
        }
    }
    if (user.empty()) {
        return false;
    }
    std::int64_t exp = now_s() + lifetime_s;
    // Lifetimes of 0 and -5 both put the expiry one second in the past, so the token is refused
    // from the start; expires_in still repeats the number given.
    if (lifetime_s <= 0) {
        exp = now_s() - 1;
    }
    Tokens tokens = mint_tokens(st, user, exp);
    out = {{"access_token", tokens.access},
           {"refresh_token", tokens.refresh},
           {"token_type", "Bearer"},
           {"expires_in", lifetime_s},
           {"expiration", exp}};
    return true;
}

}  // namespace cr::emu
