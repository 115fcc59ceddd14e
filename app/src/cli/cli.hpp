// The subcommands of the `ferrowin` command-line program. Each takes the
// arguments after its own name and returns the process exit status.
#pragma once

#include <span>
#include <string_view>

namespace ferrowin::app::cli {

int run_watch(std::span<const std::string_view> args);
int run_task(std::span<const std::string_view> args);
int run_migrate(std::span<const std::string_view> args);

}  // namespace ferrowin::app::cli
