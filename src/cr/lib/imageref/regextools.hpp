#pragma once
// Building compiled regular expressions out of smaller ones. Every function
// returns an `Expr`: the expression's source text together with its compiled
// form. Combining functions join the source texts of their inputs by plain
// concatenation (the inputs are never re-parsed), wrapped as each function says.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace cr::lib::regextools {

class Expr {
public:
    // Compiles `source`; a text that does not compile ends the program
    // (only constant texts are ever given).
    explicit Expr(std::string source);

    const std::string& source() const { return m_source; }
    const re2::RE2& compiled() const { return *m_compiled; }

private:
    std::string m_source;
    std::shared_ptr<const re2::RE2> m_compiled;
};

// Compiles `text` as it stands.
Expr Match(std::string_view text);
// `text` with every regular-expression metacharacter escaped (`.` becomes `\.`;
// `:`, `/` and `@` stay as they are).
Expr Literal(std::string_view text);
// The source texts of `parts` concatenated in order.
Expr Expression(std::initializer_list<Expr> parts);
// `(?:` + concatenation + `)`.
Expr Group(std::initializer_list<Expr> parts);
// `(` + concatenation + `)`.
Expr Capture(std::initializer_list<Expr> parts);
// The `Group` text + `?`.
Expr Optional(std::initializer_list<Expr> parts);
// The `Group` text + `+`.
Expr Repeated(std::initializer_list<Expr> parts);
// `^` + concatenation + `$`.
Expr Anchored(std::initializer_list<Expr> parts);

}  // namespace cr::lib::regextools
