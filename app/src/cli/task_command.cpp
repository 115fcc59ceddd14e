// `ferrowin task validate <name>`: the script self-check that AI_PROMPT.md
// tells script authors to run.
#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "commands/task_commands.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::app::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "用法: ferrowin task validate <任务名>\n"
    "\n"
    "检查数据目录中 tasks/<任务名>/script.lua 能否加载并定义 on_file。\n"
    "通过时输出 ok（退出码 0），否则输出错误及其原因（退出码 1）。\n";

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Checks run from cheapest to costliest: the name's syntax, the folder's existence, reading
// script.lua as UTF-8, then loading the script. Each failure carries a context naming the task or
// the path, and the first failure ends the check.
Status validate_task(std::string_view name) {
    if (auto valid = core::validate_task_name(name); !valid) {
        return fail(std::move(valid.error()).context(fmt::format("任务名无效: {}", name)));
    }
    const fs::path folder = core::data_dir() / "tasks" / fs::path(std::string(name));
    std::error_code error;
    // The error_code overload does not throw, so an unreadable folder gives the same answer as a
    // missing one.
    if (!fs::is_directory(folder, error)) return fail(fmt::format("任务不存在: {}（{}）", name, path_text(folder)));
    const fs::path script_path = folder / "script.lua";
    auto script = core::read_utf8_file(script_path);
    if (!script) {
        return fail(std::move(script.error()).context(fmt::format("读取 script.lua 失败: {}", path_text(script_path))));
    }
    // The same check a script passes before the window stores it.
    if (auto valid = commands::check_script(*script); !valid) return fail(std::move(valid.error()));
    return {};
}

}  // namespace

// Exit codes: 0 for ok or help, 1 when the task fails validation, 2 for a wrong command line (no
// arguments, another subcommand, or an argument count other than two).
int run_task(std::span<const std::string_view> args) {
    if (args.empty()) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    // Help is accepted as "task --help" or "task validate --help" and goes to stdout with status
    // 0; usage errors print the same text to stderr.
    if (is_help(args[0]) || (args[0] == "validate" && args.size() == 2 && is_help(args[1]))) {
        std::fputs(kUsage.data(), stdout);
        return 0;
    }
    if (args[0] != "validate" || args.size() != 2) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    if (auto status = validate_task(args[1]); !status) {
        fmt::print(stderr, "{:#}\n", status.error());
        return 1;
    }
    std::fputs("ok\n", stdout);
    return 0;
}

}  // namespace ferrowin::app::cli
