#pragma once
// `image-inspect` (JSON, or a user template with --format) and `image-rm`.
// Each named image is handled on its own; the command ends with status 1 when
// any of them failed.
#include <cr/commands/common/command.hpp>

namespace cr::cmd {

class ImageInspect : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

class ImageRemove : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    // Deletes each named image, without confirmation.
    void Run(const lib::cli::Context& c);
};

}  // namespace cr::cmd
