// Turning one legacy `[[tasks]]` entry into a task folder with a generated script.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "ferrowin/core/legacy_config.hpp"

namespace ferrowin::core {

// The script.lua text that reproduces the task's first rule, or the error text
// of a template variable that has no script equivalent. Touches no disk.
std::expected<std::string, std::string> legacy_script_text(const LegacyTask& task);

// Creates data_dir/tasks/<name> with task.toml, script.lua and AI_PROMPT.md.
// Refuses an existing path there; the error is one plain text.
std::expected<void, std::string> generate_legacy_script(const LegacyTask& task, const std::filesystem::path& data_dir);

}  // namespace ferrowin::core
