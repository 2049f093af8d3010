#pragma once
// The handler table: which function runs each command word.
#include <cr/commands/common/command.hpp>

#include <span>
#include <string_view>

namespace cr::shell {

struct HandlerBinding {
    std::string_view name;
    cmd::Handler handler;
};

// Every command name with its handler.
std::span<const HandlerBinding> HandlerTable();

// The handler bound to `name`, or null (the hidden command has none).
cmd::Handler FindHandler(std::string_view name);

// Stands in for a command whose family is not part of this build yet: prints
// "FAILED" and says so; exit status 1.
void NotYetAvailable(const lib::cli::Context& command_line, cmd::Env& env);

}  // namespace cr::shell
