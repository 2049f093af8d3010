/*
 * Turns constant tables of commands and options into a translated catalogue, then derives from it
 * the metadata for the host and the help text of a command. GetCatalogue walks the tables once and
 * keeps the result, so the locale has to be settled before the first call. The other public
 * functions that need texts read that shared object. Help is rendered by executing a template
 * built from the translated headings, with a direct renderer as the fallback when the template
 * does not parse.
 */
#include <cr/i18n/translate.hpp>
#include <cr/lib/gotemplate/template.hpp>
#include <cr/shell/catalogue.hpp>

#include <cstdlib>
#include <memory>
#include <span>

namespace cr::shell {
namespace {

using lib::cli::FlagKind;

constexpr const char* k_category = "cr";

// Holds a message identifier rather than text, which lets the tables be constexpr; translate looks
// the text up when the catalogue is built.
struct FlagRow {
    const char* name;  // as declared, short form after a comma
    FlagKind kind;
    const char* usage_id;
};

// The span does not own its rows, so it must refer to an array with static storage such as those
// below; {} means no options. The alias must be "" when there is none, not null, because translate
// reads its first character.
struct CommandRow {
    const char* name;
    const char* alias;  // empty: none
    const char* description_id;
    const char* usage_id;
    std::span<const FlagRow> flags;
};

constexpr FlagRow k_info_flags[] = {
    {"verbose", FlagKind::Switch, "CRC0014I"},
};
constexpr FlagRow k_image_list_flags[] = {
    {"format", FlagKind::Value, "CRC0065I"},
    {"restrict", FlagKind::Value, "CRC0150I"},
    {"no-trunc", FlagKind::Switch, "CRC0066I"},
    {"quiet, q", FlagKind::Switch, "CRC0067I"},
    {"include-ostrel", FlagKind::Switch, "CRC0068I"},
};
// Shared by image-inspect, token-list and hidden-test, so a row added here appears in all three.
constexpr FlagRow k_format_flag[] = {
    {"format", FlagKind::Value, "CRC0065I"},
};
constexpr FlagRow k_token_add_flags[] = {
    {"non-expiring", FlagKind::Switch, "CRC0206I"},
    {"readwrite", FlagKind::Switch, "CRC0207I"},
    {"description", FlagKind::Value, "CRC0208I"},
    {"quiet, q", FlagKind::Switch, "CRC0067I"},
};
constexpr FlagRow k_quiet_flag[] = {
    {"quiet, q", FlagKind::Switch, "CRC0067I"},
};
constexpr FlagRow k_va_flags[] = {
    {"output,o", FlagKind::Value, "CRC0122I"},
    {"vulnerabilities, v", FlagKind::Switch, "CRC0124I"},
    {"configuration-issues, c", FlagKind::Switch, "CRC0125I"},
    {"extended, e", FlagKind::Switch, "CRC0126I"},
};
constexpr FlagRow k_quota_set_flags[] = {
    {"storage", FlagKind::Value, "CRC0104I"},
    {"traffic", FlagKind::Value, "CRC0105I"},
};
// build-arg is the only List option in these tables; metadata_of announces it like a Value option,
// as one that is not a switch.
constexpr FlagRow k_build_flags[] = {
    {"no-cache", FlagKind::Switch, "CRC0404I"},
    {"pull", FlagKind::Switch, "CRC0405I"},
    {"quiet, q", FlagKind::Switch, "CRC0403I"},
    {"build-arg", FlagKind::List, "CRC0406I"},
    {"file, f", FlagKind::Value, "CRC0407I"},
    {"tag, t", FlagKind::Value, "CRC0402I"},
};
constexpr FlagRow k_exemption_list_flags[] = {
    {"scope", FlagKind::Value, "CRC0277I"},
};
constexpr FlagRow k_exemption_add_flags[] = {
    {"scope", FlagKind::Value, "CRC0277I"},
    {"issue-type", FlagKind::Value, "CRC0278I"},
    {"issue-id", FlagKind::Value, "CRC0279I"},
};
// The option names match those of exemption-add, but issue-type and issue-id have different usage
// texts, which is why the two commands do not share one table.
constexpr FlagRow k_exemption_rm_flags[] = {
    {"scope", FlagKind::Value, "CRC0277I"},
    {"issue-type", FlagKind::Value, "CRC0297I"},
    {"issue-id", FlagKind::Value, "CRC0298I"},
};
constexpr FlagRow k_archive_flags[] = {
    {"archive", FlagKind::Value, "CRC0559I"},
    {"namespace", FlagKind::Value, "CRC0560I"},
    {"chartmuseum-uri", FlagKind::Value, "CRC0561I"},
    {"chartmuseum-user", FlagKind::Value, "CRC0562I"},
    {"chartmuseum-password", FlagKind::Value, "CRC0563I"},
};

// The one table of commands; dispatch, help and metadata all read it.
constexpr CommandRow k_commands[] = {
    {"info", "", "CRC0012I", "CRC0013I", k_info_flags},
    {"namespace-add", "", "CRC0001I", "CRC0002I", {}},
    {"namespace-rm", "", "CRC0024I", "CRC0025I", {}},
    {"namespace-list", "namespaces", "CRC0020I", "CRC0021I", {}},
    {"api", "", "CRC0050I", "CRC0051I", {}},
    {"image-list", "images", "CRC0060I", "CRC0061I", k_image_list_flags},
    {"image-rm", "", "CRC0086I", "CRC0070I", {}},
    {"image-inspect", "", "CRC0056I", "CRC0057I", k_format_flag},
    {"login", "", "CRC0040I", "CRC0041I", {}},
    {"token-list", "tokens", "CRC0200I", "CRC0201I", k_format_flag},
    {"token-rm", "", "CRC0202I", "CRC0203I", {}},
    {"token-add", "", "CRC0204I", "CRC0205I", k_token_add_flags},
    {"token-get", "", "CRC0220I", "CRC0221I", k_quiet_flag},
    {"vulnerability-assessment", "va", "CRC0120I", "CRC0121I", k_va_flags},
    {"quota", "", "CRC0100I", "CRC0101I", {}},
    {"quota-set", "", "CRC0102I", "CRC0103I", k_quota_set_flags},
    {"plan", "", "CRC0106I", "CRC0107I", {}},
    {"plan-upgrade", "", "CRC0108I", "CRC0109I", {}},
    {"build", "", "CRC0401I", "CRC0400I", k_build_flags},
    {"region", "", "CRC0502I", "CRC0503I", {}},
    {"region-set", "", "CRC0500I", "CRC0501I", {}},
    {"exemption-list", "exemptions", "CRC0294I", "CRC0295I", k_exemption_list_flags},
    {"exemption-add", "", "CRC0275I", "CRC0276I", k_exemption_add_flags},
    {"exemption-rm", "", "CRC0282I", "CRC0283I", k_exemption_rm_flags},
    {"exemption-types", "", "CRC0284I", "CRC0285I", {}},
    {"kvx-archive-load", "", "CRC0550I", "CRC0551I", k_archive_flags},
    {"iam-policies-enable", "", "CRC0574I", "CRC0575I", {}},
};

// Shown only when CR_HIDDEN is set. Its texts are in no catalogue and come
// back from translation unchanged.
constexpr CommandRow k_hidden_commands[] = {
    {"hidden-test", "ht", "THIS COMMAND SHOULD ALWAYS BE HIDDEN BEHIND AN ENV VAR. DO NOT DELETE. DO NOT UNHIDE",
     "ostrelcloud cr hidden-test [--format FORMAT]", k_format_flag},
};

// The text of CRC0122I takes a SupportedFormats argument, so it cannot go through the plain call.
// The string_view makes this a comparison of characters rather than of pointers.
std::string translate_flag_usage(const char* id) {
    if (std::string_view(id) == "CRC0122I") {
        return i18n::T(id, {{"SupportedFormats", "'text', 'json'"}});
    }
    return i18n::T(id);
}

CatalogueEntry translate(const CommandRow& row) {
    CatalogueEntry entry;
    entry.name = row.name;
    if (*row.alias != '\0') {
        entry.aliases.emplace_back(row.alias);
    }
    entry.usage = i18n::T(row.usage_id);
    entry.description = i18n::T(row.description_id);
    entry.category = k_category;
    for (const FlagRow& flag : row.flags) {
        entry.flags.push_back(lib::cli::Flag{flag.name, flag.kind, translate_flag_usage(flag.usage_id)});
    }
    return entry;
}

// The host's form is made from an entry that is already translated, so both show the same texts.
fw::Command metadata_of(const CatalogueEntry& entry, bool announce_alias) {
    fw::Command command;
    command.Namespace = entry.category;
    command.Name = entry.name;
    // Without an alias, or when announce_alias is false, Alias keeps its initial value. For
    // image-list it becomes "images".
    if (announce_alias && entry.aliases.size() == 1) {
        command.Alias = entry.aliases.front();
    }
    command.Description = entry.description;
    command.Usage = entry.usage;
    for (const lib::cli::Flag& flag : entry.flags) {
        // The third field is true for Value and List options and false for a Switch: "format"
        // gives true and "quiet, q" gives false.
        command.Flags.push_back(fw::Flag{flag.name, flag.usage, flag.kind != FlagKind::Switch, false});
    }
    // False even for entries from the hidden table; those are kept from the host by leaving them
    // out of the list, not by this field.
    command.Hidden = false;
    return command;
}

}  // namespace

// The lambda runs on the first call only, and C++ makes that initialisation happen once even with
// several threads. A later change of locale does not alter the texts, and the returned reference
// stays valid until the program's static objects are destroyed.
const Catalogue& GetCatalogue() {
    static const Catalogue catalogue = [] {
        Catalogue built;
        for (const CommandRow& row : k_commands) {
            built.commands.push_back(translate(row));
        }
        // Hidden entries are always built, whatever CR_HIDDEN says; whether to offer them is
        // decided by whoever reads the catalogue.
        for (const CommandRow& row : k_hidden_commands) {
            built.hidden.push_back(translate(row));
        }
        built.namespaces.push_back(fw::Namespace{k_category, i18n::T("CRC0004I")});
        built.help_headings.name = i18n::T("CRC0007I");
        built.help_headings.usage = i18n::T("CRC0005I");
        built.help_headings.options = i18n::T("CRC0008I");
        // The headings are pasted into the template source, so a translation containing "{{" would
        // be read as template syntax. The "with" blocks drop the short-name part and the options
        // part, headings included, when their value is empty; a command without options therefore
        // shows no options heading.
        built.help_template = built.help_headings.name + "\n{{.Name}} - {{.Description}}{{with .ShortName}}\n" +
                              i18n::T("CRC0006I") + "\n   {{.}}{{end}}\n\n" + built.help_headings.usage +
                              "\n   {{.Usage}}\n{{with .Flags}}\n" + built.help_headings.options +
                              "\n{{range .}}   {{.}}\n{{end}}{{end}}\n";
        return built;
    }();
    return catalogue;
}

// Any text that is not empty counts, so CR_HIDDEN=0 also enables the commands. The variable is
// read on each call, not remembered.
bool HiddenCommandsEnabled() {
    const char* value = std::getenv("CR_HIDDEN");
    return value != nullptr && *value != '\0';
}

std::vector<fw::Command> GetPluginCommandDefinition(bool include_hidden) {
    const Catalogue& catalogue = GetCatalogue();
    std::vector<fw::Command> commands;
    // Visible entries come first and in table order, so adding a row in the middle of k_commands
    // shifts the later ones in the host's list.
    for (const CatalogueEntry& entry : catalogue.commands) {
        commands.push_back(metadata_of(entry, true));
    }
    if (include_hidden) {
        for (const CatalogueEntry& entry : catalogue.hidden) {
            commands.push_back(metadata_of(entry, false));
        }
    }
    return commands;
}

namespace {

// The help template, parsed on first use; null when a translated heading
// broke it (the layout is then rendered directly).
const lib::tmpl::Template* help_template() {
    // Building this calls GetCatalogue, so that function must not in turn call help_template, or
    // the two initialisations would wait on each other. A failed parse is remembered as null and
    // not tried again.
    static const std::unique_ptr<lib::tmpl::Template> parsed = [] {
        auto candidate = std::make_unique<lib::tmpl::Template>("help");
        if (!candidate->Parse(GetCatalogue().help_template)) {
            candidate.reset();
        }
        return candidate;
    }();
    return parsed.get();
}

// Builds the value the template reads. The five values must stand in the order of the names given
// to struct_type, so a new field needs a change in both places. ShortName is always empty, which
// makes the template skip its alias block.
lib::gofmt::Value help_record(const lib::cli::Command& command) {
    using lib::gofmt::Value;
    static const lib::gofmt::TypeInfo* const type =
        lib::gofmt::struct_type("cli.Command", {"Name", "Description", "ShortName", "Usage", "Flags"});
    std::vector<Value> flags;
    for (const lib::cli::Flag& flag : command.flags) {
        // Options are passed as finished lines because the template prints each element of Flags
        // as it is.
        flags.push_back(Value::String(lib::cli::FlagHelpLine(flag)));
    }
    return Value::Struct(type, {Value::String(command.name), Value::String(command.description), Value::String(""),
                                Value::String(command.usage),
                                Value::Slice(lib::gofmt::slice_of(lib::gofmt::string_type()), std::move(flags))});
}

}  // namespace

// Takes the command from the command-line application, not a catalogue entry; the catalogue
// supplies only the layout and the headings.
std::string RenderCommandHelp(const lib::cli::Command& command) {
    const lib::tmpl::Template* layout = help_template();
    // The fallback uses the same translated headings, so a template that does not parse still
    // leaves the user with help in their language.
    if (layout == nullptr) {
        return lib::cli::CommandHelpText(command, GetCatalogue().help_headings);
    }
    std::string out;
    // As with any help output, an execution error keeps what was written so far.
    (void)layout->Execute(out, help_record(command));
    return out;
}

}  // namespace cr::shell
