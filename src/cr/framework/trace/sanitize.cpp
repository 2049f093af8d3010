/*
 * Runs three patterns in turn over a copy of the text, keeping the names and replacing the values
 * with the placeholder.
 */
#include <cr/framework/trace/sanitize.hpp>

#include <re2/re2.h>

namespace cr::fw {

std::string Sanitize(std::string_view input) {
    std::string text(input);
    const std::string placeholder(privateDataPlaceholder);

    // The dot also matches \r, so a masked header line ends in \n alone.
    static const RE2 header_re(R"((?m)^(Authorization|X-Auth\S*): .*)");
    static const RE2 form_re(R"((?i)(password|token|apikey|passcode)=[^&]*(&|$))");
    static const RE2 json_re(R"re((?i)"([^"]*(password|token|apikey)[^"_]*)":\s*"[^\,]*")re");

    RE2::GlobalReplace(&text, header_re, "\\1: " + placeholder);
    RE2::GlobalReplace(&text, form_re, "\\1=" + placeholder + "\\2");
    RE2::GlobalReplace(&text, json_re, "\"\\1\":\"" + placeholder + "\"");
    return text;
}

}  // namespace cr::fw
