// A named template: parsing its text and running it.
#include <cr/lib/gotemplate/template.hpp>

#include <cr/lib/gotemplate/escape.hpp>
#include <cr/lib/gotemplate/exec.hpp>
#include <cr/lib/gotemplate/tree.hpp>

#include <cr/lib/gofmt/gofmt.hpp>

#include <map>
#include <optional>

namespace cr::lib::tmpl {

using namespace detail;

// Parsed trees and settings kept behind the pointer. The const Execute methods still write here:
// constness stops at the unique_ptr, so a first HTML execution can fill `escaped`.
struct Template::Impl {
    std::string name;
    Escaping escaping;
    TreeSet set;
    bool parsed = false;
    // HTML variant: templates already escaped, or the escaping error for them
    // (escaping happens on the first execution, as the markup is checked).
    std::map<std::string, std::optional<std::string>, std::less<>> escaped;
    std::uint64_t max_steps = 10'000'000;
};

Template::Template(std::string name, Escaping escaping) : m_impl(std::make_unique<Impl>()) {
    m_impl->name = std::move(name);
    m_impl->escaping = escaping;
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
// After a move the source holds a null m_impl and can only be destroyed or assigned to.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

const std::string& Template::Name() const { return m_impl->name; }

void Template::SetMaxSteps(std::uint64_t steps) { m_impl->max_steps = steps; }

Expected<void> Template::Parse(std::string_view text) {
    // Parses into a local set, so a ParseError leaves the earlier trees, their escaping results
    // and the parsed flag as they were.
    TreeSet set;
    set.parse_name = m_impl->name;
    set.text = std::string(text);
    try {
        parse(set, m_impl->name, text);
    } catch (const ParseError& e) {
        return Fail(e.what());
    }
    m_impl->set = std::move(set);
    // These results belong to the trees just replaced. Kept, a reused name would count as done and
    // its new tree would run without escaping.
    m_impl->escaped.clear();
    m_impl->parsed = true;
    return {};
}

Expected<void> Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const {
    auto it = m_impl->set.trees.find(name);
    // A tree without a root counts as missing too. The template's own name gets the "incomplete or
    // empty" text, any other name the "no template" text.
    if (!m_impl->parsed || it == m_impl->set.trees.end() || !it->second->root) {
        if (name == m_impl->name) {
            return Fail("template: " + m_impl->name + ": " + gofmt::Quote(m_impl->name) +
                        " is an incomplete or empty template");
        }
        return Fail("template: no template " + gofmt::Quote(name) + " associated with template " +
                    gofmt::Quote(m_impl->name));
    }
    if (m_impl->escaping == Escaping::Html) {
        auto done = m_impl->escaped.find(name);
        if (done == m_impl->escaped.end()) {
            // Runs once per name and parse. An error text is stored like a success, so later
            // executions fail with the same reason.
            done = m_impl->escaped.emplace(std::string(name), escape_templates(m_impl->set, std::string(name))).first;
        }
        if (done->second) {
            return Fail(*done->second);
        }
        // Looked up again because escape_templates was handed the set itself, so the iterator from
        // before the call is not relied on.
        it = m_impl->set.trees.find(name);
    }
    return execute(m_impl->set, *it->second, out, m_impl->escaping == Escaping::Html, m_impl->max_steps, data);
}

Expected<void> Template::Execute(std::string& out, const Value& data) const {
    return ExecuteTemplate(out, m_impl->name, data);
}

}  // namespace cr::lib::tmpl
