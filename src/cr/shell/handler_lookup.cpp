/*
 * Finds a command's handler by an exact, case-sensitive linear search of the table; aliases don't
 * match.
 */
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

}  // namespace cr::shell
