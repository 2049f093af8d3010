/*
 * Answers a metadata request with hand-written JSON, or prepares a context and locale and then
 * hands the arguments to the plug-in. Start strips the program name and passes on to
 * StartWithArgs, which either prints what MetadataJson builds or goes through InitPluginContext
 * before calling Run. The installed locale switch is shared state behind a mutex; it has to be
 * installed before StartWithArgs to take part in that start.
 */
#include <cr/framework/host/paths.hpp>
#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/framework/plugin/plugin.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/text/strings.hpp>

#include <nlohmann/json.hpp>

#include <iostream>
#include <mutex>

namespace cr::fw {

namespace {

using J = nlohmann::ordered_json;

std::mutex g_locale_lock;
LocaleSwitch& CurrentLocaleSwitch() {
    static LocaleSwitch locale_switch;
    return locale_switch;
}

// `value` as a JSON string the way the JSON library dumps it (no ASCII-only
// escaping; invalid UTF-8 replaced): plain valid text is written here, anything
// else by the library.
void AppendJsonText(std::string& out, const std::string& value) {
    static constexpr char k_hex[] = "0123456789abcdef";
    // Remembers where this string begins, so that a byte from 0x80 up met halfway can drop the
    // partial text and let the library write the whole value again; text already in `out` stays.
    const std::size_t mark = out.size();
    out += '"';
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            out.resize(mark);
            out += J(value).dump(-1, ' ', false, J::error_handler_t::replace);
            return;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += k_hex[c >> 4];
                out += k_hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

}  // namespace

std::string VersionType::String() const {
    return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Build);
}

std::string Namespace::ParentName() const {
    auto blank = Name.rfind(' ');
    return blank == std::string::npos ? std::string() : Name.substr(0, blank);
}

// Trimming removes the blank left over when either part is empty: "" and "x" give "x", not " x".
std::string Command::FullName() const { return std::string(lib::TrimASCIISpace(Namespace + " " + Name)); }

std::vector<std::string> Command::FullNames() const {
    std::vector<std::string> names{FullName()};
    if (!Alias.empty()) {
        names.emplace_back(lib::TrimASCIISpace(Namespace + " " + Alias));
    }
    return names;
}

VersionType SdkVersion() { return VersionType{0, 1, 1}; }

std::string MetadataJson(const PluginMetadata& metadata) {
    // Written directly (this runs on every start of the host): compact, members
    // in field order, texts escaped as the JSON library writes them.
    std::string out;
    out.reserve(16384);
    // The helpers write names as they are, so these must be plain literals needing no escapes, and
    // add no commas; the caller places those between members.
    auto text = [&](std::string_view name, const std::string& value) {
        out += '"';
        out += name;
        out += "\":";
        AppendJsonText(out, value);
    };
    auto flag = [&](std::string_view name, bool value) {
        out += '"';
        out += name;
        out += value ? "\":true" : "\":false";
    };
    auto version = [&](std::string_view name, const VersionType& v) {
        out += '"';
        out += name;
        out += "\":{\"Major\":" + std::to_string(v.Major) + ",\"Minor\":" + std::to_string(v.Minor) +
               ",\"Build\":" + std::to_string(v.Build) + "}";
    };
    out += '{';
    text("Name", metadata.Name);
    out += ',';
    version("Version", metadata.Version);
    out += ',';
    version("MinCliVersion", metadata.MinCliVersion);
    out += ",\"Namespaces\":[";
    for (std::size_t i = 0; i < metadata.Namespaces.size(); ++i) {
        const auto& ns = metadata.Namespaces[i];
        out += i == 0 ? "{" : ",{";
        text("Name", ns.Name);
        out += ',';
        text("Description", ns.Description);
        out += '}';
    }
    out += "],\"Commands\":[";
    for (std::size_t i = 0; i < metadata.Commands.size(); ++i) {
        const auto& command = metadata.Commands[i];
        out += i == 0 ? "{" : ",{";
        text("Namespace", command.Namespace);
        out += ',';
        text("Name", command.Name);
        out += ',';
        text("Alias", command.Alias);
        out += ',';
        text("Description", command.Description);
        out += ',';
        text("Usage", command.Usage);
        out += ",\"Flags\":[";
        for (std::size_t k = 0; k < command.Flags.size(); ++k) {
            const auto& f = command.Flags[k];
            out += k == 0 ? "{" : ",{";
            text("Name", f.Name);
            out += ',';
            text("Description", f.Description);
            out += ',';
            flag("HasValue", f.HasValue);
            out += ',';
            flag("Hidden", f.Hidden);
            out += '}';
        }
        out += "],";
        flag("Hidden", command.Hidden);
        out += '}';
    }
    out += "],";
    version("SDKVersion", metadata.SDKVersion);
    out += '}';
    return out;
}

void SetFrameworkLocaleSwitch(LocaleSwitch locale_switch) {
    std::lock_guard<std::mutex> lock(g_locale_lock);
    CurrentLocaleSwitch() = std::move(locale_switch);
}

// Both handlers go through abort_with. StartWithArgs catches cr::Abort around this call and around
// the first Locale read; other callers need a catch of their own.
std::unique_ptr<PluginContext> InitPluginContext(const std::string& plugin_name) {
    auto handler = [](const std::string& error) { cr::abort_with("configuration error: " + error); };
    // A settings file that cannot be used stops the command with its error as it is.
    auto settings_handler = [](const std::string& error) { cr::abort_with(error); };
    return std::make_unique<PluginContext>(ConfigDir(), plugin_name, handler, settings_handler);
}

int Start(Plugin& plugin, int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    return StartWithArgs(plugin, args);
}

int StartWithArgs(Plugin& plugin, const std::vector<std::string>& args, StartStreams streams) {
    std::ostream& out = streams.out != nullptr ? *streams.out : std::cout;
    std::ostream& err = streams.err != nullptr ? *streams.err : std::cerr;

    // Comes before the metadata branch, so even a SendMetadata call makes the temporary folder.
    EnsureTempDir();

    if (args.size() == 1 && args[0] == "SendMetadata") {
        PluginMetadata metadata = plugin.GetMetadata();
        // Overwrites whatever the plug-in filled in, so the reported version is the framework's
        // own.
        metadata.SDKVersion = SdkVersion();
        out << MetadataJson(metadata);
        out.flush();
        return 0;
    }

    PluginMetadata metadata = plugin.GetMetadata();
    // Checked before a context is built, as InitPluginContext passes ConfigDir on without a check;
    // the metadata answer above does not need it.
    if (ConfigDir().empty()) {
        err << "configuration error: " << k_no_home_error << '\n';
        err.flush();
        return 2;
    }
    // Declared outside the try because Run uses it afterwards. Run itself stays outside too, so a
    // cr::Abort thrown there goes to the caller rather than turning into status 2.
    std::unique_ptr<PluginContext> context;
    try {
        context = InitPluginContext(metadata.Name);
        // The first read loads the host configuration; its errors end here.
        std::string locale = context->Locale();
        fw::i18n::SetLocale(locale);
        LocaleSwitch locale_switch;
        {
            // Copies the switch under the lock and calls it after the lock is released; a switch
            // that itself calls SetFrameworkLocaleSwitch would otherwise deadlock on the
            // non-recursive mutex.
            std::lock_guard<std::mutex> lock(g_locale_lock);
            locale_switch = CurrentLocaleSwitch();
        }
        // An empty std::function throws when called; it is empty until a switch is installed, or
        // after nullptr was.
        if (locale_switch) {
            locale_switch(locale);
        }
    } catch (const cr::Abort& abort) {
        err << abort.text << '\n';
        err.flush();
        return 2;
    }
    return plugin.Run(*context, args);
}

}  // namespace cr::fw
