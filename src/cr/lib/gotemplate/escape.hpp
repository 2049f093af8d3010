#pragma once
// Internal: the escaping functions of the template engine.
#include <cr/lib/gotemplate/tree.hpp>

#include <string>
#include <string_view>

namespace cr::lib::tmpl::detail {

// & < > " ' and NUL as &amp; &lt; &gt; &#34; &#39; U+FFFD; with `plus` also + as &#43;.
std::string escape_html_text(std::string_view s, bool plus);
// The text as it may stand inside a JavaScript string.
std::string escape_js_string(std::string_view s);
// Query-parameter encoding (space as +).
std::string escape_query(std::string_view s);
// The escaping of the HTML variant for one printed value.
std::string escape_for(Escaper e, std::string_view s);

}  // namespace cr::lib::tmpl::detail
