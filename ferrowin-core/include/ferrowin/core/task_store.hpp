// The data folder and the task folders under its `tasks` folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowin/error.hpp"

namespace ferrowin::core {

struct Task {
    std::string name;           // the task folder's last component
    std::filesystem::path dir;  // the task folder, as passed to load_task
    std::filesystem::path watch;
    std::filesystem::path output;
    bool enabled = true;
    std::optional<bool> notify;  // absent: notify_default decides
};

struct TaskScan {
    std::vector<Task> tasks;            // in the order of their folders' paths
    std::vector<std::string> warnings;  // one per skipped entry
};

// FERRO_WIN_DATA_DIR when set and not empty, else the platform's per-user
// data folder joined with "ferro_win", else "./ferro_win". Never creates it.
std::filesystem::path data_dir();
// data_dir() / "ferro_win.toml".
std::filesystem::path default_config_path();
// FERRO_WIN_CONFIG when set (also when empty), else default_config_path().
std::filesystem::path config_path_from_env();

TaskScan load_tasks(const std::filesystem::path& data_dir);
Result<Task> load_task(const std::filesystem::path& task_dir);
Status validate_task_name(std::string_view name);
// Writes task.toml through task.toml.ferrowin-tmp.
Status save_task_config(const std::filesystem::path& task_dir, const Task& task);
// Writes the built-in AI_PROMPT.md text to the path, in place.
Status write_default_ai_prompt(const std::filesystem::path& path);

}  // namespace ferrowin::core
