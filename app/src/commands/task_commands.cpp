/*
 * Handles task folders under data_dir/tasks/<name>, each holding task.toml, script.lua and
 * AI_PROMPT.md. Most commands resolve the folder through task_dir, which validates the name and
 * requires an existing directory, then read or write one of these files. Failures come back as
 * text for the page. create_task writes the three files in order, and list_tasks reports each
 * loaded task with a one-line script status.
 */
#include "commands/task_commands.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ferrowin/core/builtin_texts.hpp"
#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/core/script.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::app::commands {
namespace {

namespace fs = std::filesystem;

using Failure = std::unexpected<std::string>;

// The text up to the first line feed, without a carriage return before it.
std::string first_line(std::string text) {
    // For example, "a\r\nb" gives "a"; text without a line feed is returned unchanged, even with a
    // trailing carriage return.
    if (const auto end = text.find('\n'); end != std::string::npos) {
        text.resize(end);
        if (text.ends_with('\r')) text.pop_back();
    }
    return text;
}

// "ok" when script.lua reads and validates. Otherwise it is the first line of the read or
// validation error, so the list shows one line per task.
std::string script_status(const fs::path& folder) {
    auto text = core::read_utf8_file(folder / "script.lua");
    if (!text) return first_line(text.error().message());
    auto valid = core::validate_script(*text);
    if (!valid) return first_line(valid.error().full());
    return "ok";
}

// The operating system's own text: the innermost link of the chain.
std::string os_text(const Error& error) { return error.chain().back(); }

}  // namespace

std::expected<fs::path, std::string> task_dir(const fs::path& data_dir, std::string_view name) {
    // The name is validated before it becomes a path component under tasks.
    if (auto valid = core::validate_task_name(name); !valid) return Failure(valid.error().full());
    fs::path folder = data_dir / "tasks" / fs::path(std::string(name));
    std::error_code error;
    // With the error_code overload, a failed status query counts as "not a directory" instead of
    // throwing.
    if (!fs::is_directory(folder, error)) return Failure(fmt::format("任务不存在: {}", name));
    return folder;
}

std::expected<std::string, std::string> read_task_script(const fs::path& data_dir, std::string_view name) {
    auto folder = task_dir(data_dir, name);
    if (!folder) return Failure(std::move(folder.error()));
    auto text = core::read_utf8_file(*folder / "script.lua");
    if (!text) return Failure(fmt::format("读取 script.lua 失败: {}", text.error()));
    return std::move(*text);
}

std::expected<std::string, std::string> read_ai_prompt(const fs::path& data_dir, std::string_view name) {
    auto folder = task_dir(data_dir, name);
    if (!folder) return Failure(std::move(folder.error()));
    auto text = core::read_utf8_file(*folder / "AI_PROMPT.md");
    // Any read failure, not only a missing file, falls back to the built-in prompt.
    if (!text) return std::string(core::builtin_ai_prompt_text());
    return std::move(*text);
}

std::expected<void, std::string> check_script(std::string_view source) {
    if (auto valid = core::validate_script(source); !valid) {
        return Failure(fmt::format("脚本校验失败: {:#}", valid.error()));
    }
    return {};
}

CommandResult list_tasks(CommandContext&) {
    Json tasks = Json::array();
    for (const core::Task& task : core::load_tasks(core::data_dir()).tasks) {
        tasks.push_back(Json{
            {"name", task.name},
            {"watch", path_text(task.watch)},
            {"output", path_text(task.output)},
            {"enabled", task.enabled},
            {"script_status", script_status(task.dir)},
        });
    }
    return tasks;
}

CommandResult create_task(CommandContext&, std::string name_arg, FolderText watch_arg, FolderText output_arg) {
    // All three inputs are trimmed first; the trimmed name is both validated and used as the
    // folder name.
    const std::string_view name = trim_white_space(name_arg);
    const std::string_view watch = trim_white_space(watch_arg.text);
    const std::string_view output = trim_white_space(output_arg.text);
    // This check runs before name validation, so this message wins when both are wrong.
    if (watch.empty() || output.empty()) return Failure("输入目录与输出目录不能为空");
    if (auto valid = core::validate_task_name(name); !valid) return Failure(valid.error().full());

    const fs::path folder = core::data_dir() / "tasks" / fs::path(std::string(name));
    std::error_code error;
    // symlink_status makes a dangling link or a plain file at the path count as taken, not only a
    // folder.
    if (fs::exists(fs::symlink_status(folder, error))) {
        return Failure(fmt::format("任务目录已存在: {}", path_text(folder)));
    }
    fs::create_directories(folder, error);
    if (error) {
        return Failure(
            fmt::format("{:#}", Error::from_os(error).context(fmt::format("创建任务目录失败: {}", path_text(folder)))));
    }
    const core::Task task{
        .name = std::string(name),
        .dir = folder,
        .watch = fs::path(std::string(watch)),
        .output = fs::path(std::string(output)),
        .enabled = true,
        .notify = std::nullopt,
    };
    // The files are written in this order, and the first failure ends the command with the file's
    // name in the context.
    if (auto saved = core::save_task_config(folder, task); !saved) {
        return Failure(fmt::format("{:#}", std::move(saved.error()).context("写入 task.toml 失败")));
    }
    if (auto written = core::write_file_in_place(folder / "script.lua", core::default_script_text()); !written) {
        return Failure(fmt::format("{:#}", std::move(written.error()).context("写入 script.lua 失败")));
    }
    if (auto written = core::write_default_ai_prompt(folder / "AI_PROMPT.md"); !written) {
        return Failure(fmt::format("{:#}", std::move(written.error()).context("写入 AI_PROMPT.md 失败")));
    }
    return Json(path_text(folder));
}

CommandResult remove_task(CommandContext&, std::string name) {
    auto folder = task_dir(core::data_dir(), name);
    if (!folder) return Failure(std::move(folder.error()));
    std::error_code error;
    // Removes the folder with everything in it: task.toml, the script, the prompt and any other
    // files.
    fs::remove_all(*folder, error);
    if (error) return Failure(fmt::format("删除任务目录失败: {}", Error::from_os(error)));
    return Json(nullptr);
}

CommandResult set_task_enabled(CommandContext&, std::string name, bool enabled) {
    auto folder = task_dir(core::data_dir(), name);
    if (!folder) return Failure(std::move(folder.error()));
    // The task is loaded and saved back whole, with only the enabled flag changed.
    auto task = core::load_task(*folder);
    if (!task) return Failure(task.error().full());
    task->enabled = enabled;
    if (auto saved = core::save_task_config(*folder, *task); !saved) return Failure(saved.error().full());
    return Json(nullptr);
}

CommandResult get_script(CommandContext&, std::string name) {
    auto text = read_task_script(core::data_dir(), name);
    if (!text) return Failure(std::move(text.error()));
    return Json(std::move(*text));
}

// Written through a temporary file, so that a running engine reloading the
// task never reads half a script.
CommandResult save_script(CommandContext&, std::string name, std::string source) {
    auto folder = task_dir(core::data_dir(), name);
    if (!folder) return Failure(std::move(folder.error()));
    // An invalid script is refused before any write, so the stored script stays as it was.
    if (auto valid = check_script(source); !valid) return Failure(std::move(valid.error()));
    if (auto written = core::write_file_in_place(*folder / "script.lua", source); !written) {
        // Only the OS text of the innermost error is shown after the file name.
        return Failure(fmt::format("写入 script.lua 失败: {}", os_text(written.error())));
    }
    return Json(nullptr);
}

CommandResult get_ai_prompt(CommandContext&, std::string name) {
    auto text = read_ai_prompt(core::data_dir(), name);
    if (!text) return Failure(std::move(text.error()));
    return Json(std::move(*text));
}

}  // namespace ferrowin::app::commands
