// `ferrowin migrate`: the legacy migration from the command line.
#include <cstdio>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "commands/migrate_legacy_tasks.hpp"

namespace ferrowin::app::cli {
namespace {

constexpr std::string_view kMigrateUsage =
    "用法: ferrowin migrate\n"
    "\n"
    "把配置文件中的旧版 [[tasks]] 逐个迁移为 tasks/<任务名>/ 下的脚本任务。\n"
    "全部迁移成功时，原配置备份为 .toml.bak，并改写为只含 [general] 的新格式；\n"
    "有任务被跳过时，配置文件保持不变。\n"
    "\n"
    "退出码: 0 全部迁移（或没有旧版任务），1 有任务被跳过，2 迁移失败\n"
    "环境变量: FERRO_WIN_DATA_DIR（数据目录）、FERRO_WIN_CONFIG（配置文件）\n";

}  // namespace

// Exit status follows the usage text: 0 when everything migrated or no legacy task existed, 1 when
// any task was skipped (even if others migrated), 2 for a bad argument or a failed migration.
int run_migrate(std::span<const std::string_view> args) {
    if (!args.empty()) {
        // Only a lone --help or -h prints usage to stdout; "-h extra" is reported as an unknown
        // argument, and only the first argument is named.
        if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
            std::fputs(kMigrateUsage.data(), stdout);
            return 0;
        }
        fmt::print(stderr, "未知参数: {}\n\n{}", args[0], kMigrateUsage);
        return 2;
    }

    const auto report = commands::migrate_legacy_tasks();
    if (!report) {
        fmt::print(stderr, "迁移失败: {:#}\n", report.error());
        return 2;
    }
    // Both lists empty means there were no legacy tasks.
    if (report->migrated.empty() && report->skipped.empty()) {
        fmt::print("没有需要迁移的旧版任务\n");
        return 0;
    }
    if (!report->migrated.empty()) {
        fmt::print("已迁移 {} 个任务:\n", report->migrated.size());
        for (const auto& name : report->migrated) fmt::print("  {}\n", name);
    }
    // Skipped tasks are listed after migrated ones, and any skip turns the exit status to 1.
    if (!report->skipped.empty()) {
        fmt::print("跳过 {} 个任务:\n", report->skipped.size());
        for (const auto& text : report->skipped) fmt::print("  {}\n", text);
        return 1;
    }
    return 0;
}

}  // namespace ferrowin::app::cli
