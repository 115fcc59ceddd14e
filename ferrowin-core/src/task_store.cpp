// STUB until the task store lands.
#include "ferrowin/core/task_store.hpp"

namespace ferrowin::core {

// Resolves to the relative path ferro_win under the current directory; neither environment
// variables nor the user data folder are consulted.
std::filesystem::path data_dir() { return "ferro_win"; }
std::filesystem::path default_config_path() { return data_dir() / "ferro_win.toml"; }
std::filesystem::path config_path_from_env() { return default_config_path(); }
// Returns an empty scan, with no tasks and no warnings, whatever the folder holds.
TaskScan load_tasks(const std::filesystem::path&) { return {}; }
// Each of these fails with a message that names the function.
Result<Task> load_task(const std::filesystem::path&) { return fail("load_task: not built yet"); }
// Accepts every name, including empty ones.
Status validate_task_name(std::string_view) { return {}; }
Status save_task_config(const std::filesystem::path&, const Task&) { return fail("save_task_config: not built yet"); }
Status write_default_ai_prompt(const std::filesystem::path&) { return fail("write_default_ai_prompt: not built yet"); }

}  // namespace ferrowin::core
