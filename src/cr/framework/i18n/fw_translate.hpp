#pragma once
// The framework's own texts ("OK", "FAILED", prompts, trace headings): the English text is the
// identifier. Texts are English until the start-up switch (`SetLocale`) picks the catalogue
// of the host's locale; a text missing from that catalogue comes back as its English identifier.
#include <cr/framework/i18n/catalogue.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cr::fw::i18n {

std::string T(std::string_view english_id);
// With placeholders: T("Please enter a number between 1 to {{.Count}}.", {{"Count", "3"}}).
std::string T(std::string_view english_id, std::initializer_list<Var> vars);
std::string T(std::string_view english_id, const std::vector<Var>& vars);

// The framework catalogue chosen for `locales` (tried in order; empty entries are skipped):
// "en_US" stops the search with English; otherwise each text is split at ',', ';' and '.' into
// language tags (blanks trimmed, case and '_'/'-' ignored, unknown languages dropped; zh-cn and
// zh-sg count as zh-hans, zh-hk and zh-tw as zh-hant), and the first catalogue whose name
// begins with the tag, or else with a shorter leading part of it, is taken. Nothing matching
// gives "en_US". Returns the catalogue's locale name (for example "pt_BR").
std::string ChooseLocale(std::initializer_list<std::string_view> locales);

// The start-up switch: from now on framework texts come from the catalogue that
// `ChooseLocale({locale})` picks. Called once, with the host's locale, before the plug-in runs.
void SetLocale(std::string_view locale);

// The locale name of the catalogue in use ("en_US" until `SetLocale`).
std::string CurrentLocale();

// The embedded framework catalogue text of `locale` (for example "de_DE"); empty when unknown.
std::string_view EmbeddedCatalogue(std::string_view locale);

// Locale names of the embedded framework catalogues, sorted.
const std::vector<std::string>& EmbeddedLocales();

}  // namespace cr::fw::i18n
