/*
 * Each builder makes a source text, either from a plain text or from the joined sources of its
 * parts, and hands it to the Expr constructor, which compiles it with RE2 at once. Every
 * intermediate piece must therefore compile on its own, even one that is used only inside a larger
 * expression.
 */
#include <cr/lib/imageref/regextools.hpp>

#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

namespace cr::lib::regextools {
namespace {

std::string concat(std::initializer_list<Expr> parts) {
    std::string out;
    for (const Expr& part : parts) {
        out += part.source();
    }
    return out;
}

std::string group_text(std::initializer_list<Expr> parts) { return "(?:" + concat(parts) + ")"; }

}  // namespace

Expr::Expr(std::string source) : m_source(std::move(source)) {
    RE2::Options options;
    options.set_log_errors(false);
    // Held by shared pointer because RE2 objects cannot be copied, while Exprs are copied into
    // each initializer list.
    auto compiled = std::make_shared<const RE2>(m_source, options);
    if (!compiled->ok()) {
        // Only constant texts reach this point: a failure is a programming error.
        std::fprintf(stderr, "regextools: cannot compile %s: %s\n", m_source.c_str(),
                     compiled->error().c_str());
        std::abort();
    }
    m_compiled = std::move(compiled);
}

Expr Match(std::string_view text) { return Expr(std::string(text)); }

Expr Literal(std::string_view text) {
    static constexpr std::string_view k_special = "\\.+*?()|[]{}^$";
    std::string out;
    // Worst case: every character gets a backslash.
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (k_special.find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return Expr(std::move(out));
}

Expr Expression(std::initializer_list<Expr> parts) { return Expr(concat(parts)); }

Expr Group(std::initializer_list<Expr> parts) { return Expr(group_text(parts)); }

Expr Capture(std::initializer_list<Expr> parts) { return Expr("(" + concat(parts) + ")"); }

Expr Optional(std::initializer_list<Expr> parts) { return Expr(group_text(parts) + "?"); }

Expr Repeated(std::initializer_list<Expr> parts) { return Expr(group_text(parts) + "+"); }

// The parts are not grouped, so with a top-level alternation ^ binds only to the first branch and
// $ only to the last.
Expr Anchored(std::initializer_list<Expr> parts) { return Expr("^" + concat(parts) + "$"); }

}  // namespace cr::lib::regextools
