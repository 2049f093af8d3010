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

}  // namespace cr::shell
