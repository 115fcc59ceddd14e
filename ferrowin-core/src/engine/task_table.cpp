/*
 * Builds the table of tasks the engine runs from the data folder. Tasks whose folders break the
 * path rules are disabled by name. Only tasks that are enabled and have no violation get their
 * script read and compiled. A watcher on the tasks folder feeds reloads, and each task with a
 * compiled script gets a watcher on its watch folder that feeds the shared pending table.
 */
#include "engine/task_table.hpp"

#include <set>
#include <system_error>

#include "engine/paths.hpp"
#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/core/logging.hpp"
#include "ferrowin/core/script.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::core {
namespace {

namespace fs = std::filesystem;

// The path_components keys of one task's watch and output folders, computed once per task for the
// rule checks.
struct TaskKeys {
    std::vector<std::string> watch;
    std::vector<std::string> output;
};

// The reserved folder named by the output's key right after the watch
// folder's keys, when the output lies in one; exact key comparison.
std::optional<std::string> reserved_folder_of(const TaskKeys& keys) {
    // The output must be strictly deeper than the watch folder to lie in one of its reserved
    // folders.
    if (keys.output.size() <= keys.watch.size()) return std::nullopt;
    for (std::size_t i = 0; i < keys.watch.size(); ++i) {
        if (keys.output[i] != keys.watch[i]) return std::nullopt;
    }
    // Example: watch C:\In gives c:, #abs, in; for output C:\In\<reserved>\x, the key at index 3
    // is the one compared with the reserved names.
    const std::string& next = keys.output[keys.watch.size()];
    if (next == kFailedFolder || next == kOriginalsFolder) return next;
    return std::nullopt;
}

// Creates the tasks-folder watcher; the load goes on without it on failure.
void add_tasks_dir_watcher(const TaskTableSources& sources, TaskTable& table) {
    auto watcher = platform::create_file_watcher(
        [reload = sources.reload, tasks_dir = sources.tasks_dir](const Result<platform::WatchEvent>& event) {
            on_tasks_dir_event(*reload, tasks_dir, event);
        });
    if (!watcher) {
        write_log(LogLevel::Error, fmt::format("创建 tasks 目录监听失败: {:#}", watcher.error()));
        return;
    }
    std::error_code error;
    bool watched = false;
    // An existing tasks folder is watched itself; otherwise its parent is watched, with false
    // instead of true. A watch failure is only logged.
    if (fs::is_directory(sources.tasks_dir, error)) {
        watched = static_cast<bool>((*watcher)->watch(sources.tasks_dir, true));
    } else if (sources.tasks_dir.has_parent_path()) {
        watched = static_cast<bool>((*watcher)->watch(sources.tasks_dir.parent_path(), false));
    }
    if (!watched) write_log(LogLevel::Warn, "tasks 目录监听失败（任务变更热重载不可用）");
    // The watcher is kept even when its watch call failed.
    table.watchers.push_back(std::move(*watcher));
}

// The task's script when it can be read and compiled; logged otherwise.
std::shared_ptr<const std::string> load_script(const Task& task) {
    // Reads script.lua from the task's folder; a null result leaves the task in the table without
    // a watcher.
    auto text = read_utf8_file(task.dir / "script.lua");
    if (!text) {
        write_log(LogLevel::Error, fmt::format("任务[{}] 读取 script.lua 失败，已禁用: {}", task.name, text.error()));
        return nullptr;
    }
    auto validated = validate_script(*text);
    if (!validated) {
        write_log(LogLevel::Error, fmt::format("任务[{}] 脚本编译失败，已禁用: {:#}", task.name, validated.error()));
        return nullptr;
    }
    return std::make_shared<const std::string>(std::move(*validated));
}

}  // namespace

// Applies three rules. A task's output may not lie in a reserved folder of its own watch folder.
// No task's output may overlap another task's watch folder; this is checked for every ordered pair
// and names only the output's task. No two watch folders may overlap; this is checked once per
// pair and names both tasks.
std::vector<PathViolation> check_path_rules(const std::vector<Task>& tasks) {
    std::vector<TaskKeys> keys;
    keys.reserve(tasks.size());
    for (const auto& task : tasks) keys.push_back({path_components(task.watch), path_components(task.output)});

    std::vector<PathViolation> violations;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (const auto reserved = reserved_folder_of(keys[i])) {
            violations.push_back({fmt::format("任务[{}]: 输出目录不得位于监控目录的保留目录 \"{}\" 内: {}",
                                              tasks[i].name, *reserved, path_text(tasks[i].output)),
                                  {tasks[i].name}});
        }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        for (std::size_t j = 0; j < tasks.size(); ++j) {
            // Example: task A outputs to D:\Out and task B watches D:\Out\Sub; A's output keys are
            // a prefix of B's watch keys, so A is named. The same holds if B watches D:\.
            if (i == j || !paths_overlap(keys[i].output, keys[j].watch)) continue;
            violations.push_back(
                {fmt::format("任务[{}]: 输出目录 {} 覆盖任务[{}]的监控目录 {}（防递归）", tasks[i].name,
                             path_text(tasks[i].output), tasks[j].name, path_text(tasks[j].watch)),
                 {tasks[i].name}});
        }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        for (std::size_t j = i + 1; j < tasks.size(); ++j) {
            if (!paths_overlap(keys[i].watch, keys[j].watch)) continue;
            violations.push_back({fmt::format("任务[{}] 与任务[{}] 的监控目录重叠: {}", tasks[i].name, tasks[j].name,
                                              path_text(tasks[i].watch)),
                                  {tasks[i].name, tasks[j].name}});
        }
    }
    return violations;
}

Result<TaskTable> load_task_table(const TaskTableSources& sources) {
    // Tasks that failed to load are already absent from scan.tasks; only their warnings are
    // logged.
    TaskScan scan = load_tasks(sources.data_dir);
    for (const auto& warning : scan.warnings)
        write_log(LogLevel::Error, fmt::format("任务加载失败（已跳过）: {}", warning));

    std::set<std::string> disabled;
    for (const auto& violation : check_path_rules(scan.tasks)) {
        write_log(LogLevel::Error, fmt::format("路径校验（违规任务已禁用）: {}", violation.message));
        // Disabling is by task name, so every task sharing a named task's name is disabled too.
        disabled.insert(violation.names.begin(), violation.names.end());
    }

    TaskTable table;
    table.tasks.reserve(scan.tasks.size());
    for (auto& task : scan.tasks) {
        // A task that may not run keeps its table row with a null script and gets no watcher.
        const bool may_run = task.enabled && !disabled.contains(task.name);
        auto shared_task = std::make_shared<const Task>(std::move(task));
        table.tasks.push_back({shared_task, may_run ? load_script(*shared_task) : nullptr});
    }

    // The tasks-folder watcher is created first, and its failure never fails the load.
    add_tasks_dir_watcher(sources, table);
    for (const auto& loaded : table.tasks) {
        if (!loaded.script) continue;
        auto watcher = platform::create_file_watcher(
            [pending = sources.pending, task = loaded.task, script = loaded.script](
                const Result<platform::WatchEvent>& event) { on_watch_event(*pending, task, script, event); });
        // Failing to create a task's watcher fails the whole load and discards the table built so
        // far; a failed watch call only warns.
        if (!watcher) return fail(std::move(watcher.error()));
        if (!(*watcher)->watch(loaded.task->watch, false)) {
            write_log(LogLevel::Warn, fmt::format("监听失败（目录不存在？）: {}", path_text(loaded.task->watch)));
        }
        table.watchers.push_back(std::move(*watcher));
    }
    return table;
}

}  // namespace ferrowin::core
