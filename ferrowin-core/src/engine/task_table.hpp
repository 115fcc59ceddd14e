// The task table: the loaded tasks, the rules between their folders, their
// scripts, and the watchers that feed the engine.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/pending_table.hpp"
#include "engine/watch_callbacks.hpp"
#include "ferrowin/core/task_store.hpp"
#include "platform/file_watcher.hpp"

namespace ferrowin::core {

struct LoadedTask {
    std::shared_ptr<const Task> task;
    std::shared_ptr<const std::string> script;  // present exactly when the task is active
};

struct PathViolation {
    std::string message;
    std::vector<std::string> names;  // the tasks it disables
};

// Members in this order so that the watchers go before the tasks they feed.
struct TaskTable {
    std::vector<LoadedTask> tasks;
    std::vector<std::unique_ptr<platform::FileWatcher>> watchers;  // tasks folder first, then each active task
};

// What a load needs from the running engine.
struct TaskTableSources {
    std::filesystem::path data_dir;
    std::filesystem::path tasks_dir;  // absolute
    std::shared_ptr<PendingTable> pending;
    std::shared_ptr<ReloadChannel> reload;
};

// The three rules over all tasks, enabled or not, in rule order: an output
// inside its own watch folder's reserved folders, an output over another
// task's watch folder, and two overlapping watch folders.
std::vector<PathViolation> check_path_rules(const std::vector<Task>& tasks);

// Fails only when a task's watcher cannot be created.
Result<TaskTable> load_task_table(const TaskTableSources& sources);

}  // namespace ferrowin::core
