#pragma once
// The `build` command: builds an image from a local context on the registry's
// build service, through the build front end and `BuildClient`.
#include <functional>
#include <string>
#include <string_view>

#include <cr/commands/common/command.hpp>

namespace cr::cmd {

// The tag as the registry needs it: unchanged when empty or when its first
// `/`-separated part contains a dot (it names a registry host); otherwise
// "<registry host>/<tag>" with one leading `/` of the tag dropped.
// `registry_dns` gives the targeted registry host; it is called only when needed.
std::string ProcessTag(std::string_view tag, const std::function<std::string()>& registry_dns);

class ImageBuild : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;

    // Checks the arguments, processes the tag, runs the build front end with a
    // BuildClient over `API`; prints an empty line and OK on success, FAILED
    // and the front end's error otherwise.
    void Run(const lib::cli::Context& command_line);
};

}  // namespace cr::cmd
