// Trying a script on one real file of the task's watch folder, without
// converting, saving or moving anything.
#pragma once

#include <optional>
#include <string>

#include "commands/command.hpp"

namespace ferrowin::app::commands {

// One line per operation the script returns for the first regular file of
// the watch folder, in path order; the stored script when no source is given.
CommandResult dry_run_script(CommandContext& context, std::string name, std::optional<std::string> source);

}  // namespace ferrowin::app::commands
