#include <cr/commands/common/helpers.hpp>
#include <cr/shell/handlers.hpp>

namespace cr::shell {

cmd::Handler FindHandler(std::string_view name) {
    for (const HandlerBinding& binding : HandlerTable()) {
        if (binding.name == name) {
            return binding.handler;
        }
    }
    return nullptr;
}

void NotYetAvailable(const lib::cli::Context& command_line, cmd::Env& env) {
    cmd::FailWithError("The '" + command_line.CommandName() + "' command is not available in this build yet.",
                       env.ui);
}

}  // namespace cr::shell
