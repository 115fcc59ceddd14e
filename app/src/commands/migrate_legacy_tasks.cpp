/*
 * Reads the configuration file, parses its legacy tasks and turns each one into a script task
 * folder. The file is backed up and rewritten with only its general table only when every task was
 * migrated. Read, parse, folder-creation, backup and rewrite failures end the call with an error,
 * while a single task's failure is only recorded in the report's skipped list.
 */
#include "commands/migrate_legacy_tasks.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "ferrowin/core/general_config.hpp"
#include "ferrowin/core/legacy_config.hpp"
#include "ferrowin/core/legacy_migration.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::app::commands {

namespace fs = std::filesystem;

Result<MigrationReport> migrate_legacy_tasks() {
    const fs::path config_path = core::config_path_from_env();
    const fs::path data_dir = core::data_dir();

    auto text =
        with_context(core::read_utf8_file(config_path), fmt::format("读取配置失败: {}", path_text(config_path)));
    if (!text) return fail(std::move(text.error()));
    auto config =
        with_context(core::parse_legacy_config(*text), fmt::format("配置解析失败: {}", path_text(config_path)));
    if (!config) return fail(std::move(config.error()));

    MigrationReport report;
    // With no legacy tasks, the report is empty and the file is neither backed up nor rewritten.
    if (config->tasks.empty()) return report;

    const fs::path tasks_dir = data_dir / "tasks";
    std::error_code ec;
    fs::create_directories(tasks_dir, ec);
    if (ec) return fail(Error::from_os(ec).context(fmt::format("创建任务目录失败: {}", path_text(tasks_dir))));

    for (const core::LegacyTask& task : config->tasks) {
        if (auto migrated = core::generate_legacy_script(task, data_dir); migrated) {
            report.migrated.push_back(task.name);
        } else {
            report.skipped.push_back(fmt::format("{}（{}）", task.name, migrated.error()));
        }
    }
    // With a task left behind, the file keeps every legacy entry so that the
    // migration can be run again once the cause is removed.
    if (!report.skipped.empty()) return report;

    fs::path backup_path = config_path;
    // The last extension is replaced, so ferro_win.toml becomes ferro_win.toml.bak; an earlier
    // backup is overwritten.
    backup_path.replace_extension("toml.bak");
    fs::copy_file(config_path, backup_path, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(Error::from_os(ec).context(fmt::format("备份配置失败: {}", path_text(backup_path))));

    // The rewrite runs only after the backup succeeded, so the removed [[tasks]] entries survive
    // in the .bak file.
    if (auto rewritten =
            core::rewrite_config_error(core::write_general_config(config_path, config->general), config_path);
        !rewritten) {
        return fail(std::move(rewritten.error()));
    }
    return report;
}

}  // namespace ferrowin::app::commands
