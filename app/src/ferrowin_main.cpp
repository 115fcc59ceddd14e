// `ferrowin`: the command-line sibling of the desktop program. It runs the same
// engine on the same data folder and offers the script self-check and the
// legacy migration.
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

namespace {

constexpr std::string_view kUsage =
    "用法: ferrowin <命令> [参数]\n"
    "\n"
    "命令:\n"
    "  watch                   在数据目录上运行处理引擎，直到 Ctrl+C\n"
    "  task validate <任务名>  检查任务的 script.lua，通过时输出 ok\n"
    "  migrate                 把 ferro_win.toml 中的旧版 [[tasks]] 迁移为脚本任务\n"
    "\n"
    "环境变量: FERRO_WIN_DATA_DIR（数据目录）、FERRO_WIN_CONFIG（配置文件）\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    const std::string_view command = args.front();
    const std::span<const std::string_view> rest(args.data() + 1, args.size() - 1);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage.data(), stdout);
        return 0;
    }
    if (command == "watch") return ferrowin::app::cli::run_watch(rest);
    if (command == "task") return ferrowin::app::cli::run_task(rest);
    if (command == "migrate") return ferrowin::app::cli::run_migrate(rest);
    std::fprintf(stderr, "未知命令: %.*s\n\n", static_cast<int>(command.size()), command.data());
    std::fputs(kUsage.data(), stderr);
    return 2;
}
