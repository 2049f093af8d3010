/*
 * Checks one scripted plug-in scenario from start to end: it resets the shared sandbox, builds a
 * fresh home, runs the plug-in and compares status, output and recorded requests. The placeholder
 * map, filled once the sandbox has started, is applied both to expected texts and to the settings
 * written into the home. Setup runs come first, then faults are armed and the request log emptied,
 * so only the checked run meets the faults and is counted.
 */
#include "support/transcript.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cr::test {

void PrintTo(const Transcript& t, std::ostream* os) { *os << t.name; }

std::string TranscriptName(const Transcript& t) { return t.name; }

bool MatchesPattern(const std::string& pattern, const std::string& actual) {
    static const std::string k_any = "{*}";
    // Classic glob walk with one backtrack point: the last "{*}" seen.
    std::size_t p = 0;
    // Both positions are kept so that a mismatch can return to the last wildcard and let it take
    // one character more. With "a{*}c" and "abcc", the wildcard first takes nothing, then "b", and
    // after the pattern ends too early, "bc", which matches.
    std::size_t a = 0;
    std::size_t star_p = std::string::npos;
    std::size_t star_a = 0;
    while (a < actual.size()) {
        if (pattern.compare(p, k_any.size(), k_any) == 0) {
            p += k_any.size();
            star_p = p;
            star_a = a;
        } else if (p < pattern.size() && pattern[p] == actual[a]) {
            ++p;
            ++a;
        } else if (star_p != std::string::npos && actual[star_a] != '\n') {
            // The character at star_a is about to be taken by the wildcard, hence the newline test
            // above: a wildcard can't spread over two lines.
            ++star_a;
            p = star_p;
            a = star_a;
        } else {
            return false;
        }
    }
    // Wildcards left at the end match nothing, so "OK{*}" accepts "OK".
    while (pattern.compare(p, k_any.size(), k_any) == 0) {
        p += k_any.size();
    }
    return p == pattern.size();
}

std::string ExpandPlaceholders(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        const std::string key = "{" + name + "}";
        // The search resumes after the inserted value, so a value holding its own placeholder
        // doesn't loop forever. Names that sort later are still expanded inside it.
        for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size())) {
            text.replace(pos, key.size(), value);
        }
    }
    return text;
}

TranscriptRunner::TranscriptRunner(SandboxOptions options)
    : m_sandbox(std::make_unique<Sandbox>(std::move(options))) {
    m_placeholders["registry"] = m_sandbox->registry_host();
    m_placeholders["host"] = m_sandbox->image_host();
    m_placeholders["http"] = m_sandbox->http_url();
    m_placeholders["api"] = m_sandbox->base_url();
}

namespace {

// Sets text members of a JSON object file written by Sandbox::write_home.
void update_json_file(const std::filesystem::path& path, const std::map<std::string, std::string>& values,
                      const std::map<std::string, std::string>& placeholders) {
    if (values.empty()) {
        return;
    }
    nlohmann::json doc = nlohmann::json::object();
    {
        // The inner scope closes the reader before the same path is truncated for writing. A file
        // that can't be opened starts as an empty object; members not named in the values are
        // kept.
        std::ifstream in(path);
        if (in) {
            doc = nlohmann::json::parse(in);
        }
    }
    for (const auto& [name, value] : values) {
        doc[name] = ExpandPlaceholders(value, placeholders);
    }
    std::ofstream(path, std::ios::trunc) << doc.dump(2) << "\n";
}

}  // namespace

void TranscriptRunner::expect_text(const std::string& what, const std::string& expected,
                                   const std::string& actual) {
    const std::string pattern = ExpandPlaceholders(expected, m_placeholders);
    // Tested after expansion; without a wildcard the plain comparison reports both texts on
    // failure.
    if (pattern.find("{*}") == std::string::npos) {
        EXPECT_EQ(actual, pattern) << what;
    } else {
        EXPECT_TRUE(MatchesPattern(pattern, actual)) << what << " does not match.\n--- expected pattern\n"
                                                     << pattern << "\n--- actual\n"
                                                     << actual;
    }
}

void TranscriptRunner::run(const Transcript& t) {
    m_sandbox->reset();
    TempHome home;
    if (prepare_home) {
        prepare_home(home);
    }
    RunOptions options;
    options.env = m_sandbox->write_home(home.Path(), t.home);
    const std::filesystem::path velmora = std::filesystem::path(home.Path()) / ".velmora";
    update_json_file(velmora / "config.json", t.host_config, m_placeholders);
    update_json_file(velmora / "plugins" / "container-registry" / "config.json", t.plugin_settings, m_placeholders);
    options.home = home.Path();
    options.cwd = t.cwd;
    // Set before the row's own variables, so a row can still give this one a value.
    options.env["VELMORA_COLOR"] = std::nullopt;
    for (const auto& [name, value] : t.env) {
        options.env[name] = value;
    }

    for (const auto& args : t.before) {
        RunResult r = RunPlugin(args, options);
        // A failed setup run leaves this method at once, and last() keeps its earlier result.
        ASSERT_EQ(r.status, 0) << "setup run failed\n" << r.out << r.err;
    }

    for (const Fault& f : t.faults) {
        m_sandbox->inject(f);
    }
    m_sandbox->clear_requests();

    options.stdin_text = t.stdin_text;
    m_last = RunPlugin(t.args, options);
    EXPECT_FALSE(m_last.timed_out);
    EXPECT_EQ(m_last.status, t.status) << "out:\n" << m_last.out << "err:\n" << m_last.err;
    expect_text("standard output", t.out, m_last.out);
    if (t.err) {
        expect_text("standard error", *t.err, m_last.err);
    }
    if (!t.requests.empty()) {
        std::vector<std::string> seen;
        for (const ReceivedRequest& req : m_sandbox->requests()) {
            if (req.path.rfind("/identity/", 0) == 0 || req.path.rfind("/static/", 0) == 0) {
                continue;
            }
            seen.push_back(req.method + " " + req.path);
        }
        // An empty list in the row means unchecked, so silence needs the explicit word "none".
        if (seen.empty()) {
            seen.push_back("none");
        }
        EXPECT_EQ(seen, t.requests);
    }
    // Faults the checked run didn't use up would otherwise hit the later runs.
    m_sandbox->clear_faults();

    options.stdin_text.clear();
    for (const auto& [args, expected] : t.after) {
        RunResult r = RunPlugin(args, options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        expect_text("output of a later run", expected, r.out);
    }
}

}  // namespace cr::test
