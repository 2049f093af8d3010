/*
 * Turns message identifiers into text from catalogues embedded in the program, with one
 * process-wide state behind one mutex. A translation first makes sure a locale is chosen, then
 * asks that locale's catalogue and, if the identifier comes back unchanged, the default locale's.
 * Catalogues are parsed on demand and kept, so a later change of locale reuses what is already
 * there. The functions ending in _locked expect the caller to hold the mutex, which is not
 * recursive, so none of them may take it again.
 */
#include <cr/i18n/translate.hpp>

#include <cr/i18n/locale.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <span>

namespace cr::i18n {

namespace {

using fw::i18n::Catalogue;

struct State {
    std::mutex mutex;
    bool chosen = false;
    std::string locale;
    // Parsed catalogues by locale; only the chosen one and en_US are ever parsed, each once.
    std::map<std::string, std::unique_ptr<Catalogue>, std::less<>> parsed;
};

State& state() {
    static State s;
    return s;
}

// Parses the embedded catalogue of `locale` on first use; null when it is missing or invalid
// (the catalogue test keeps the embedded ones valid). Needs the state's lock.
const Catalogue* catalogue_locked(State& s, std::string_view locale) {
    auto it = s.parsed.find(locale);
    if (it == s.parsed.end()) {
        auto catalogue = Catalogue::Parse(EmbeddedCatalogue(locale));
        // A failed parse is stored as null as well, so it is not tried again on the next lookup.
        it = s.parsed
                 .emplace(std::string(locale),
                          catalogue ? std::make_unique<Catalogue>(std::move(*catalogue)) : nullptr)
                 .first;
    }
    return it->second.get();
}

void choose_locked(State& s, std::string locale) {
    s.locale = std::move(locale);
    s.chosen = true;
}

void ensure_chosen_locked(State& s) {
    if (!s.chosen) {
        choose_locked(s, ChooseLocale(ReadHostLocale(HostConfigFilePath()), EnvironmentDetector()));
    }
}

std::string translate(std::string_view id, std::span<const Var> vars) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensure_chosen_locked(s);
    std::string text = fw::i18n::TranslateWith(catalogue_locked(s, s.locale), id, vars);
    // Getting the identifier back is the sign that no text was found; the second lookup is skipped
    // when it would ask the same catalogue again.
    if (text == id && s.locale != k_default_locale) {
        text = fw::i18n::TranslateWith(catalogue_locked(s, k_default_locale), id, vars);
    }
    return text;
}

}  // namespace

std::string T(std::string_view id, std::initializer_list<Var> vars) {
    return translate(id, std::span<const Var>(vars.begin(), vars.size()));
}

std::string T(std::string_view id, const std::vector<Var>& vars) { return translate(id, std::span<const Var>(vars)); }

void Init(std::string_view host_locale, const Detector& detector) {
    // The detector runs before the lock is taken, so only the assignment happens under the mutex.
    std::string locale = ChooseLocale(host_locale, detector);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    choose_locked(s, std::move(locale));
}

void Init(std::string_view host_locale) { Init(host_locale, EnvironmentDetector()); }

void InitFromHostConfig() { Init(ReadHostLocale(HostConfigFilePath())); }

std::string CurrentLocale() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ensure_chosen_locked(s);
    return s.locale;
}

}  // namespace cr::i18n
