#pragma once
// Translation of the plug-in's own messages: a message identifier (CRC0003I, ...) looked up in
// the chosen locale's embedded catalogue, falling back to en_US and then to the identifier
// itself, with `{{.Name}}` placeholders filled from `vars` ("<no value>" for a missing one).
//
// The locale is chosen once per process: `Init` (the shell calls it first thing, before anything
// is printed); without it, the first translation chooses from the host's configuration file.
#include <cr/framework/i18n/catalogue.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cr::i18n {

// A placeholder value: T("CRC0009I", {{"Namespace", name}}).
using Var = cr::fw::i18n::Var;

std::string T(std::string_view id, std::initializer_list<Var> vars = {});
std::string T(std::string_view id, const std::vector<Var>& vars);

class Detector;

// Chooses the process's locale from the host's `Locale` setting (empty when unset): the host's
// value when a catalogue of exactly that name exists; else the host's value resolved as a
// system locale is (`supportedLocale`, then `defaultLocaleForLang` of its language part:
// de-DE, fr_fr, zh_CN and ja all find their catalogue); else the system's locale (LC_ALL /
// LC_MESSAGES / LANG) resolved the same way; otherwise "en_US". Later calls replace the choice;
// the catalogue of the chosen locale is parsed on first use only.
void Init(std::string_view host_locale);
// The same with another source of the system's locale (tests).
void Init(std::string_view host_locale, const Detector& detector);

// Reads `Locale` from the host's configuration file (every error is ignored and means no
// setting) and calls `Init` with it.
void InitFromHostConfig();

// The chosen locale (for example "fr_FR"); chooses from the host configuration when `Init`
// has not run yet.
std::string CurrentLocale();

}  // namespace cr::i18n
