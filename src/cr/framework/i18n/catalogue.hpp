#pragma once
// A message catalogue: the JSON array of {"id": ..., "translation": ...} objects that both
// translation stacks embed, and the filling of its `{{.Name}}` placeholders.
#include <cr/lib/expected/expected.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cr::fw::i18n {

// One named value for a placeholder `{{.Name}}`. Numbers are passed in their decimal form.
struct Var {
    std::string_view name;
    std::string value;
};

class Catalogue {
public:
    // Parses the catalogue text. Objects may carry further keys (they are ignored); an entry
    // without a string `id` or `translation` makes the whole catalogue invalid. A later entry
    // with the same id replaces an earlier one. The error names what is wrong and where.
    static Expected<Catalogue> Parse(std::string_view json);

    // The text of `id`, or null when the catalogue has no such entry.
    const std::string* Find(std::string_view id) const;

    std::size_t size() const { return m_texts.size(); }
    // Every identifier, sorted.
    std::vector<std::string> Ids() const;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

private:
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> m_texts;
};

// Replaces every `{{.Name}}` of `text` by the value of the var called Name, or by "<no value>"
// when `vars` has none. A text without "{{" comes back unchanged; anything between braces that
// is not a plain field reference is kept as it stands.
std::string FillPlaceholders(std::string_view text, std::span<const Var> vars);

// The names of the `{{.Name}}` placeholders of `text`, sorted, each once.
std::vector<std::string> PlaceholderNames(std::string_view text);

// Looks `id` up in `catalogue` (may be null) and fills the text. A missing entry, or a text
// that fills to nothing, gives `id` itself.
std::string TranslateWith(const Catalogue* catalogue, std::string_view id, std::span<const Var> vars);

}  // namespace cr::fw::i18n
