// The commands that manage task folders and their scripts, and the task
// look-ups the dry run and the AI commands share with them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace ferrowin::app::commands {

// data_dir/tasks/<name> when the name is valid and the folder exists, else
// the refusal's text or "任务不存在: {name}".
std::expected<std::filesystem::path, std::string> task_dir(const std::filesystem::path& data_dir,
                                                           std::string_view name);
// The task's script.lua, or "读取 script.lua 失败: {}" (or task_dir's text).
std::expected<std::string, std::string> read_task_script(const std::filesystem::path& data_dir, std::string_view name);
// The task's AI_PROMPT.md, else the built-in text; only task_dir's text fails.
std::expected<std::string, std::string> read_ai_prompt(const std::filesystem::path& data_dir, std::string_view name);
// The validation a script passes before it is stored: "脚本校验失败: {:#}".
std::expected<void, std::string> check_script(std::string_view source);

CommandResult list_tasks(CommandContext& context);
CommandResult create_task(CommandContext& context, std::string name, FolderText watch, FolderText output);
CommandResult remove_task(CommandContext& context, std::string name);
CommandResult set_task_enabled(CommandContext& context, std::string name, bool enabled);
CommandResult get_script(CommandContext& context, std::string name);
CommandResult save_script(CommandContext& context, std::string name, std::string source);
CommandResult get_ai_prompt(CommandContext& context, std::string name);

}  // namespace ferrowin::app::commands
