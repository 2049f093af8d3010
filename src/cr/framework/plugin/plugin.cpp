#include <cr/framework/host/paths.hpp>
#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/framework/plugin/plugin.hpp>
#include <cr/lib/abort/abort.hpp>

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

J VersionJson(const VersionType& v) {
    J o = J::object();
    o["Major"] = v.Major;
    o["Minor"] = v.Minor;
    o["Build"] = v.Build;
    return o;
}

std::string TrimBlanks(const std::string& text) {
    const char* blanks = " \t\n\r\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string VersionType::String() const {
    return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Build);
}

std::string Namespace::ParentName() const {
    auto blank = Name.rfind(' ');
    return blank == std::string::npos ? std::string() : Name.substr(0, blank);
}

std::string Command::FullName() const { return TrimBlanks(Namespace + " " + Name); }

std::vector<std::string> Command::FullNames() const {
    std::vector<std::string> names{FullName()};
    if (!Alias.empty()) {
        names.push_back(TrimBlanks(Namespace + " " + Alias));
    }
    return names;
}

VersionType SdkVersion() { return VersionType{0, 1, 1}; }

std::string MetadataJson(const PluginMetadata& metadata) {
    J o = J::object();
    o["Name"] = metadata.Name;
    o["Version"] = VersionJson(metadata.Version);
    o["MinCliVersion"] = VersionJson(metadata.MinCliVersion);
    J namespaces = J::array();
    for (const auto& ns : metadata.Namespaces) {
        J n = J::object();
        n["Name"] = ns.Name;
        n["Description"] = ns.Description;
        namespaces.push_back(std::move(n));
    }
    o["Namespaces"] = std::move(namespaces);
    J commands = J::array();
    for (const auto& command : metadata.Commands) {
        J c = J::object();
        c["Namespace"] = command.Namespace;
        c["Name"] = command.Name;
        c["Alias"] = command.Alias;
        c["Description"] = command.Description;
        c["Usage"] = command.Usage;
        J flags = J::array();
        for (const auto& flag : command.Flags) {
            J f = J::object();
            f["Name"] = flag.Name;
            f["Description"] = flag.Description;
            f["HasValue"] = flag.HasValue;
            f["Hidden"] = flag.Hidden;
            flags.push_back(std::move(f));
        }
        c["Flags"] = std::move(flags);
        c["Hidden"] = command.Hidden;
        commands.push_back(std::move(c));
    }
    o["Commands"] = std::move(commands);
    o["SDKVersion"] = VersionJson(metadata.SDKVersion);
    return o.dump(-1, ' ', false, J::error_handler_t::replace);
}

void SetFrameworkLocaleSwitch(LocaleSwitch locale_switch) {
    std::lock_guard<std::mutex> lock(g_locale_lock);
    CurrentLocaleSwitch() = std::move(locale_switch);
}

std::unique_ptr<PluginContext> InitPluginContext(const std::string& plugin_name) {
    auto handler = [](const std::string& error) { cr::abort_with("configuration error: " + error); };
    return std::make_unique<PluginContext>(ConfigDir(), plugin_name, handler);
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

    EnsureTempDir();

    if (args.size() == 1 && args[0] == "SendMetadata") {
        PluginMetadata metadata = plugin.GetMetadata();
        metadata.SDKVersion = SdkVersion();
        out << MetadataJson(metadata);
        out.flush();
        return 0;
    }

    PluginMetadata metadata = plugin.GetMetadata();
    std::unique_ptr<PluginContext> context;
    try {
        context = InitPluginContext(metadata.Name);
        // The first read loads the host configuration; its errors end here.
        std::string locale = context->Locale();
        fw::i18n::SetLocale(locale);
        LocaleSwitch locale_switch;
        {
            std::lock_guard<std::mutex> lock(g_locale_lock);
            locale_switch = CurrentLocaleSwitch();
        }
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
