#include <cstdio>

#include "cli/cli.hpp"

namespace ferrowin::app::cli {

int run_migrate(std::span<const std::string_view>) {
    std::fputs("ferrowin migrate: 尚未实现\n", stderr);
    return 2;
}

}  // namespace ferrowin::app::cli
