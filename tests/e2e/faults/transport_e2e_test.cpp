// Connections that cannot be made: the plug-in keeps the general failure text
// and adds one line naming the cause and the address, in the user's language,
// so that nobody chases a server fault that does not exist.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_exe.hpp"
#include "support/sandbox.hpp"

namespace cr::test {
namespace {

struct TransportCase {
    const char* name;
    // The registry host the cached regions document names instead of the sandbox's.
    const char* host;
    std::map<std::string, std::optional<std::string>> env;
    const char* locale;
    std::vector<std::string> expected;  // lines of standard output, in order
};

// Replaces every `from` in `text` by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(TransportCauses, NamedBesideTheGeneralFailure) {
    Sandbox sandbox;
    const std::string sandbox_url = "https://" + sandbox.registry_host();
    const std::string unknown_host = "registry.no-such-host.invalid";
    const std::vector<TransportCase> cases = {
        {"trusted certificates missing",
         nullptr,
         {{"SSL_CERT_FILE", "/nonexistent/ca.pem"}},
         "en_US",
         {"FAILED", "An internal server error occurred.",
          "The trusted certificates could not be read from '/nonexistent/ca.pem', so the certificate of " +
              sandbox_url + " could not be checked. Check SSL_CERT_FILE, or that the ca-certificates package "
                            "is installed."}},
        {"certificate not trusted",
         nullptr,
         {{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}},
         "en_US",
         {"FAILED", "An internal server error occurred.",
          "The certificate of " + sandbox_url +
              " is not trusted. Check SSL_CERT_FILE, or that the ca-certificates package is installed."}},
        {"connection refused",
         "127.0.0.1:1",
         {},
         "en_US",
         {"FAILED", "An internal server error occurred.", "The connection to https://127.0.0.1:1 was refused."}},
        {"connection refused, in German",
         "127.0.0.1:1",
         {},
         "de_DE",
         {"FEHLGESCHLAGEN", "Die Verbindung zu https://127.0.0.1:1 wurde abgelehnt."}},
        {"unknown host",
         unknown_host.c_str(),
         {},
         "en_US",
         {"FAILED", "An internal server error occurred.",
          "The host name of https://" + unknown_host + ":443 is unknown."}},
        {"proxy refuses",
         unknown_host.c_str(),
         {{"HTTPS_PROXY", "http://user:proxy-secret@127.0.0.1:1"}},
         "en_US",
         {"FAILED", "An internal server error occurred.",
          "The proxy 127.0.0.1:1 refused the connection to https://" + unknown_host +
              ":443. Check HTTPS_PROXY, HTTP_PROXY and NO_PROXY."}},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        HomeOptions home_options;
        home_options.locale = c.locale;
        RunOptions options;
        options.env = sandbox.write_home(home.Path(), home_options);
        options.home = home.Path();
        for (const auto& [name, value] : c.env) {
            options.env[name] = value;
        }
        if (c.host != nullptr) {
            auto settings = home.ReadFile(home.PluginConfigPath());
            ASSERT_TRUE(settings.has_value());
            home.WritePluginConfig(replace_all(*settings, sandbox.registry_host(), c.host));
        }

        RunResult r = RunPlugin({"namespace-list"}, options);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::size_t at = 0;
        for (const std::string& line : c.expected) {
            const std::size_t found = r.out.find(line + "\n", at);
            ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << r.out;
            at = found + line.size();
        }
        EXPECT_EQ(r.out.find("proxy-secret"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace cr::test
