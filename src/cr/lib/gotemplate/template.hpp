#pragma once
// The text-template language of the --format options: parse once, execute many
// times over a value (see <cr/lib/gofmt/value.hpp>; records declared with
// <cr/lib/jsonenc/record.hpp> convert with `cr::lib::json::ToValue`).
//
//   cr::lib::tmpl::Template t("ImageListTemplate");
//   if (auto parsed = t.Parse("{{.Repository}}:{{.Tag}}"); !parsed) {
//       ... parsed.error().message() is "template: ImageListTemplate:1: ..."
//   }
//   std::string out;
//   if (auto done = t.Execute(out, row); !done) { ... "template: ImageListTemplate:1:2: executing ..." }
//
// Language: text and {{actions}}, comments {{/* */}}, trim markers {{- and -}},
// pipelines with |, parenthesised pipelines, variables ($, $x := ..., $x = ...),
// field chains (.A.B, $x.A, .Labels.key), if / else if / else, range over lists
// and maps (maps in key order; $i, $v := ...; else; break; continue), with /
// else (no "else with"), define / template / block, literals (strings, raw
// strings, characters, integers, floats, complex numbers, true, false, nil)
// and the built-in functions and or not len index slice print printf println
// html js urlquery eq ne lt le gt ge call.
//
// Escaping::Html is the HTML-escaping variant: on its first execution the
// template is followed through the markup it writes, and every printed value
// gets the escaping of the place it lands in (text, attribute values, URLs,
// scripts, styles; values inside comments are left out). Markup that cannot be
// escaped safely (a template ending inside a tag, branches ending in different
// places, an action inside a JavaScript template literal, ...) makes every
// execution fail with the reason ("html/template:NAME:LINE:COL: ..."). A
// missing value prints as empty text.
//
// A Template is not safe for concurrent use by several threads.
#include <cr/lib/expected/expected.hpp>
#include <cr/lib/gofmt/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cr::lib::tmpl {

using gofmt::Value;

enum class Escaping { None, Html };

// What one execution may produce: the text it writes plus the text printf,
// print, println, html, js, urlquery and slice build. Past it the execution
// stops with "template output exceeds 64 MiB".
inline constexpr std::size_t k_max_output_bytes = std::size_t{64} << 20;

class Template {
public:
    explicit Template(std::string name, Escaping escaping = Escaping::None);
    ~Template();
    Template(Template&&) noexcept;
    Template& operator=(Template&&) noexcept;

    const std::string& Name() const;

    // Nodes one execution may visit before it stops with an error (default ten
    // million): nested loops grow exponentially, so a runaway template ends
    // instead of hanging.
    void SetMaxSteps(std::uint64_t steps);

    // Parses `text` as the body of this template (definitions inside it become
    // templates of their own). Fails with the error message.
    Expected<void> Parse(std::string_view text);

    // Executes the template with `data` as the initial dot and appends the
    // output to `out` (on an error, the output up to the failure is there).
    // Fails with the error message.
    Expected<void> Execute(std::string& out, const Value& data) const;

    template <class T>
    Expected<void> Execute(std::string& out, const T& data) const {
        return Execute(out, gofmt::make_value(data));
    }

    // Executes the named template of the set (a {{define}}d one, or this one).
    Expected<void> ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace cr::lib::tmpl
