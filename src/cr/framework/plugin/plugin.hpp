#pragma once
// The plug-in side of the host protocol: the process entry, the answer to the
// host's metadata request, and the start-up that builds the context and hands
// control to the plug-in object.
#include <cr/framework/host/plugin_context.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cr::fw {

struct VersionType {
    std::int32_t Major = 0;
    std::int32_t Minor = 0;
    std::int32_t Build = 0;

    // "Major.Minor.Build"
    std::string String() const;
};

struct Namespace {
    std::string Name;
    std::string Description;

    // The text before the last blank of `Name`, or empty.
    std::string ParentName() const;
};

struct Flag {
    std::string Name;
    std::string Description;
    bool HasValue = false;
    bool Hidden = false;
};

struct Command {
    std::string Namespace;
    std::string Name;
    std::string Alias;
    std::string Description;
    std::string Usage;
    std::vector<Flag> Flags;
    bool Hidden = false;

    // Namespace and name joined by a blank, trimmed.
    std::string FullName() const;
    // `FullName`, and the namespace joined with `Alias` when there is one.
    std::vector<std::string> FullNames() const;
};

struct PluginMetadata {
    std::string Name;
    VersionType Version;
    VersionType MinCliVersion;
    std::vector<fw::Namespace> Namespaces;
    std::vector<fw::Command> Commands;
    VersionType SDKVersion;
};

// The framework's own version (0.1.1).
VersionType SdkVersion();

// Compact JSON of `metadata`: fields in declaration order, [] for empty lists,
// no line break at the end.
std::string MetadataJson(const PluginMetadata& metadata);

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual PluginMetadata GetMetadata() = 0;
    // Runs one command; returns the process exit status.
    virtual int Run(PluginContext& context, const std::vector<std::string>& args) = 0;
};

// Start-up switches the framework texts to the context's locale
// (fw::i18n::SetLocale) after the context is built and before `Run`; a switch
// installed here is called with that locale as well.
using LocaleSwitch = std::function<void(const std::string& locale)>;
void SetFrameworkLocaleSwitch(LocaleSwitch locale_switch);

// Where start-up writes; the process's streams by default.
struct StartStreams {
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// Process entry: `argv` without the program name goes to `StartWithArgs`.
// Returns the exit status.
int Start(Plugin& plugin, int argc, char** argv);

// `SendMetadata` alone: prints the metadata JSON, status 0. Anything else:
// builds the context, switches the framework locale and calls `Run`. A
// configuration error before `Run` goes to standard error with status 2.
int StartWithArgs(Plugin& plugin, const std::vector<std::string>& args, StartStreams streams = {});

// The context for the plug-in `plugin_name` over the host's configuration
// directory; errors of the host files abort with "configuration error: <reason>",
// those of the plug-in's settings file with the error text alone.
std::unique_ptr<PluginContext> InitPluginContext(const std::string& plugin_name);

}  // namespace cr::fw
