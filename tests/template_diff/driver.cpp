// The plug-in side of the template differential test: reads cases (one JSON
// object a line: {"k": "image" | "token", "t": template}) and writes one JSON
// result a line, running each template as `image-list --format` and
// `token-list --format` do (same records, rows made terminal-safe first, the
// token list's HTML-escaping engine) over the rows of reference/commands/rows.go.
#include <cr/commands/common/template_data.hpp>
#include <cr/commands/images/images.hpp>
#include <cr/commands/tokens/tokens.hpp>
#include <cr/lib/gotemplate/template.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/lib/text/base64.hpp>

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace {

using cr::cmd::ImageListItem;
using cr::cmd::TokenListType;

// Rows mix ordinary values with edge cases: non-ASCII names, a no-break space, empty strings,
// zero, a negative number and the largest signed 64-bit integer. Their order fixes the order of
// the results.
std::vector<cr::lib::gofmt::Value> imageRows() {
    const std::vector<ImageListItem> rows = {
        {"127.0.0.1/alpha-team/m\u00fcnchen/stra\u00dfe", "1.0", "sha256:abc1", 1700000000, 1500, "alpha-team",
         {"2 Issues", 2, 1}},
        {"127.0.0.1/alpha-team/web", "latest", "f0e1d2c3b4a5", 5, 0, "alpha-team", {"No Issues", 0, 0}},
        {"127.0.0.1/beta/x", "v2\u00a0rc", "", -1, 9223372036854775807, "", {"Scanning...", 0, 0}},
    };
    std::vector<cr::lib::gofmt::Value> out;
    for (const auto& row : rows) {
        out.push_back(cr::cmd::SafeTemplateData(cr::lib::json::ToValue(row)));
    }
    return out;
}

// Markup characters, quotes, a plus sign and a "javascript:" text give the escaping engine
// something to act on.
std::vector<cr::lib::gofmt::Value> tokenRows() {
    const std::vector<TokenListType> rows = {
        {"tok-1", 1700000000, true, "<b>&'\"+ x"},
        {"tok/2 \u00fc", 0, false, "a\u00a0b\u3000c javascript:x"},
    };
    std::vector<cr::lib::gofmt::Value> out;
    for (const auto& row : rows) {
        out.push_back(cr::cmd::SafeTemplateData(cr::lib::json::ToValue(row)));
    }
    return out;
}

// Any kind other than "token" takes the image rows and the engine without escaping. A template
// that doesn't parse returns early with an empty "rows" list.
nlohmann::json run(const std::string& kind, const std::string& text) {
    const bool token = kind == "token";
    cr::lib::tmpl::Template tmpl(token ? "TokenListTemplate" : "ImageListTemplate",
                                 token ? cr::lib::tmpl::Escaping::Html : cr::lib::tmpl::Escaping::None);
    nlohmann::json result = {{"class", "ok"}, {"rows", nlohmann::json::array()}};
    if (auto parsed = tmpl.Parse(text); !parsed) {
        result["class"] = "parse";
        // Messages and output travel as Base64 because dump() throws on text that isn't valid
        // UTF-8.
        result["err"] = cr::lib::Base64Encode(parsed.error().message());
        return result;
    }
    // Built on the first template that parses, then reused for later cases.
    static const std::vector<cr::lib::gofmt::Value> images = imageRows();
    static const std::vector<cr::lib::gofmt::Value> tokens = tokenRows();
    for (const auto& row : token ? tokens : images) {
        std::string out;
        auto done = tmpl.Execute(out, row);
        // Stored before the outcome is checked, so whatever a failing row wrote is kept. If the
        // second of three rows fails, "rows" has two entries, the class is "exec" and the third
        // row isn't run.
        result["rows"].push_back(cr::lib::Base64Encode(out));
        if (!done) {
            result["class"] = "exec";
            result["err"] = cr::lib::Base64Encode(done.error().message());
            break;
        }
    }
    return result;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        // An empty or malformed line, or a missing key, throws and ends the program, so input must
        // hold one object on each line. dump() without an indent keeps each result on a single
        // line, in input order.
        const nlohmann::json c = nlohmann::json::parse(line);
        std::cout << run(c.at("k").get<std::string>(), c.at("t").get<std::string>()).dump() << '\n';
    }
    return 0;
}
