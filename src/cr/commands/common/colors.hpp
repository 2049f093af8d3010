#pragma once
// The colours of command output, named once for the whole command layer:
// SuccessColor("OK"), EntityNameColor(name), FailureColor("FAILED"), ...
#include <cr/framework/terminal/color.hpp>

namespace cr::cmd {

using fw::terminal::AdvisoryColor;
using fw::terminal::CommandColor;
using fw::terminal::EntityNameColor;
using fw::terminal::FailureColor;
using fw::terminal::HeaderColor;
using fw::terminal::PromptColor;
using fw::terminal::SuccessColor;
using fw::terminal::WarningColor;

}  // namespace cr::cmd
