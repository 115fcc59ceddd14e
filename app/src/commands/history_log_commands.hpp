// Reading what the engine leaves behind: the history rows and the log's tail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/command.hpp"

namespace ferrowin::app::commands {

CommandResult list_history(CommandContext& context, std::optional<std::uint32_t> limit,
                           std::optional<std::string> task);
// The last `lines` lines (200 when not given) of ferro_win.log; never fails.
CommandResult get_logs(CommandContext& context, std::optional<std::uint64_t> lines);

}  // namespace ferrowin::app::commands
