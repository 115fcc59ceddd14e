// `dispatch_command`: the one table from a command name to its body. The
// shell only carries calls between the page and this table.
#pragma once

#include <functional>
#include <string_view>

#include "commands/async_lane.hpp"
#include "commands/command.hpp"

namespace ferrowin::app::commands {

class Dispatcher {
public:
    using Reply = std::function<void(CommandResult)>;

    // `post_to_main` hands an answer of the asynchronous lane back to the
    // thread that dispatches (the shell's main loop).
    Dispatcher(CommandContext context, AsyncLane::Post post_to_main);

    // A synchronous command has answered when this returns; an asynchronous
    // one answers later through `post_to_main`. An unknown name is answered
    // "未知命令: {name}".
    void dispatch_command(std::string_view name, const Json& args, Reply reply);

    CommandContext& context() { return context_; }

private:
    CommandContext context_;
    AsyncLane lane_;  // last: joined before the context goes
};

}  // namespace ferrowin::app::commands
