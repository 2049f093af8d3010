#pragma once
// Internal: the escaping functions of the template engine and the contextual
// escaping of its HTML variant.
#include <cr/lib/gotemplate/tree.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cr::lib::tmpl::detail {

// & < > " ' and NUL as &amp; &lt; &gt; &#34; &#39; U+FFFD; with `plus` also + as &#43;.
std::string escape_html_text(std::string_view s, bool plus);
// The text as it may stand inside a JavaScript string.
std::string escape_js_string(std::string_view s);
// Query-parameter encoding (space as +).
std::string escape_query(std::string_view s);

// The escapers the HTML variant appends to printing pipelines (function ids
// after the built-ins of tree.hpp; templates cannot name them).
enum EscaperFunc {
    EscFirst = 100,
    EscAttr = EscFirst,
    EscComment,
    EscCss,
    EscCssValue,
    EscHtmlName,
    EscHtml,
    EscJsRegexp,
    EscJsStr,
    EscJsVal,
    EscNospace,
    EscRcdata,
    EscSrcset,
    EscUrl,
    EscUrlFilter,
    EscUrlNormalizer,
    EvalArgs,
};
const char* escaper_name(int func);
// Runs escaper `func` over its arguments (the pipeline's value last).
std::string call_escaper(int func, const std::vector<Value>& args);

// What an attribute's value holds, by the attribute's name.
enum class ContentType { Plain, CSS, HTML, HTMLAttr, JS, JSStr, URL, Srcset, Unsafe };
ContentType attr_type(std::string_view name);

// CSS escapes (\41, \") decoded.
std::string decode_css(std::string_view s);
bool is_css_nmchar(char32_t r);
// Character references (&amp; &#34; &#x22;) decoded.
std::string html_unescape(std::string_view s);
// `s` quoted; with `max_runes`, only its first so many characters.
std::string quote_prefix(std::string_view s, std::size_t max_runes);

// Escapes template `name` of the set and the templates it calls, rewriting
// their pipelines and texts; the error message when the markup cannot be
// escaped safely.
std::optional<std::string> escape_templates(TreeSet& set, const std::string& name);

}  // namespace cr::lib::tmpl::detail
