/*
 * Locates the program's data and configuration paths, and loads, validates and saves per-task
 * settings. Each task is a folder under `<data_dir>/tasks` that holds task.toml. load_tasks walks
 * those folders in the order sorted_folder_entries gives and calls load_task for each, turning
 * every failure into a warning instead of stopping. load_task reads the file as UTF-8, decodes it
 * into TaskConfig through the toml_record layer, refuses NUL in paths and names the task after the
 * folder's last component. save_task_config renders the matching text, with strings escaped by
 * toml++.
 */
#include "ferrowin/core/task_store.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "ferrowin/core/atomic_file.hpp"
#include "ferrowin/core/builtin_texts.hpp"
#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/unicode.hpp"
#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"
#include "tasks/toml_record.hpp"

namespace fs = std::filesystem;

namespace ferrowin::core {

namespace {

// The record of task.toml.
struct TaskConfig {
    // watch and output are required keys; an absent one fails with "missing field".
    std::string watch;
    std::string output;
    // Stays true when task.toml omits `enabled`.
    bool enabled = true;
    // Stays empty when the key is absent, so the general notify_default can still apply.
    std::optional<bool> notify;
};

}  // namespace

namespace toml_record {

template <>
struct Value<TaskConfig> {
    // Read from the document root with an empty path, so messages name keys as plain `watch` or
    // `output`.
    static Result<TaskConfig> read(const toml::node& node, std::string_view path) {
        return read_record(node, path, "struct TaskConfig", [](TableReader& r) {
            TaskConfig config;
            return r.required("watch", config.watch)
                .required("output", config.output)
                .defaulted("enabled", config.enabled)
                .optional("notify", config.notify)
                .finish(std::move(config));
        });
    }
};

}  // namespace toml_record

namespace {

constexpr std::string_view kTaskFile = "task.toml";

// A TOML string may hold "\u0000"; the system would cut such a folder short.
Result<TaskConfig> refuse_nul_paths(TaskConfig config) {
    // watch is checked before output, so when both hold NUL only the watch error is reported.
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"watch", &config.watch},
                                     std::pair<const char*, const std::string*>{"output", &config.output}}) {
        if (holds_nul(*value)) return fail(fmt::format("{} 不得含 NUL 字符: \"{}\"", key, with_visible_nul(*value)));
    }
    return config;
}

// The environment variable's text when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one whose text is not valid UTF-8 are treated alike, as unset.
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The last component that names something: trailing separators and "."
// do not count ("tasks/a/" and "tasks/a/." name "a"); "", "/", "." and a
// final ".." have none.
std::optional<std::string> last_component(const fs::path& path) {
    std::optional<fs::path> last;
    // relative_path drops any root, so "/" yields no parts; a trailing separator yields an empty
    // part, which is skipped.
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    // For example, "tasks/.." ends in ".." and has no name, while "tasks/a/." names "a".
    if (!last || *last == "..") return std::nullopt;
    return path_text(*last);
}

// A TOML basic string, escaped by the TOML library itself.
std::string toml_string(std::string_view text) {
    std::ostringstream out;
    // allow_unicode_strings keeps non-ASCII characters literal instead of writing them as escapes.
    out << toml::toml_formatter{toml::value<std::string>(std::string(text)), toml::format_flags::allow_unicode_strings};
    return out.str();
}

Result<std::string> render_task_config(const Task& task) {
    for (const fs::path* path : {&task.watch, &task.output}) {
        // The raw native bytes are checked, because a path that is not UTF-8 cannot become a TOML
        // string.
        if (!is_valid_utf8(path->native())) {
            return fail(Error("path contains invalid UTF-8 characters").context("task.toml 序列化失败"));
        }
    }
    std::string text = fmt::format("watch = {}\noutput = {}\nenabled = {}\n", toml_string(task.watch.native()),
                                   toml_string(task.output.native()), task.enabled);
    // Absent stays absent, so that notify_default keeps deciding.
    if (task.notify) text += fmt::format("notify = {}\n", *task.notify);
    return text;
}

bool is_forbidden_in_name(UChar32 c) {
    // Rejects C0 controls (0x00 to 0x1F), DEL and C1 controls (0x7F to 0x9F).
    if ((c >= 0x00 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) return true;
    // Both path separators, plus the other characters reserved in Windows file names.
    constexpr std::u32string_view kReserved = U"\\/:*?\"<>|";
    return kReserved.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
}

}  // namespace

fs::path data_dir() {
    // A FERRO_WIN_DATA_DIR that is set but empty falls through to the user data folder.
    if (auto chosen = utf8_env("FERRO_WIN_DATA_DIR"); chosen && !chosen->empty()) return fs::path(*chosen);
    if (auto folder = platform::user_data_folder()) return *folder / "ferro_win";
    // Without a user data folder, falls back to ferro_win under the current directory.
    return fs::path(".") / "ferro_win";
}

fs::path default_config_path() { return data_dir() / "ferro_win.toml"; }

fs::path config_path_from_env() {
    // Set means set: an empty value is the empty path, not the default.
    if (auto chosen = utf8_env("FERRO_WIN_CONFIG")) return fs::path(*chosen);
    return default_config_path();
}

TaskScan load_tasks(const fs::path& data_dir) {
    TaskScan scan;
    const auto paths = sorted_folder_entries(data_dir / "tasks");
    // When the entries cannot be listed, returns an empty scan with no warning.
    if (!paths) return scan;

    for (const fs::path& path : *paths) {
        std::error_code kind_error;
        // The error_code overload returns false on error, so an entry whose kind cannot be read is
        // reported and skipped like a plain file.
        if (!fs::is_directory(path, kind_error)) {
            scan.warnings.push_back(fmt::format("tasks 下存在非目录条目，已跳过: {}", path_text(path)));
            continue;
        }
        auto task = load_task(path);
        if (task) {
            scan.tasks.push_back(std::move(*task));
        } else {
            // Falls back to the whole path text when the folder has no nameable last component.
            const std::string name = last_component(path).value_or(path_text(path));
            // Each failed task adds one warning, and the scan moves on to the next folder.
            scan.warnings.push_back(fmt::format("任务[{}]: {:#}", name, task.error()));
        }
    }
    return scan;
}

Result<Task> load_task(const fs::path& task_dir) {
    auto name = last_component(task_dir);
    // A path such as "tasks/.." has no name and fails before any file is read.
    if (!name) return fail("任务目录缺少名称");

    const fs::path file = task_dir / kTaskFile;
    // A read failure or a UTF-8 failure propagates at once, wrapped with the file's path.
    auto text = TRY(with_context(read_utf8_file(file), fmt::format("读取 {} 失败", path_text(file))));

    auto document = toml_record::parse_document(text);
    // A parse error is carried into the same Result, so the one context below covers syntax,
    // decoding and NUL failures alike.
    auto config = document ? toml_record::Value<TaskConfig>::read(*document, "")
                           : Result<TaskConfig>(std::unexpected(std::move(document.error())));
    // Runs only after a successful decode.
    if (config) config = refuse_nul_paths(std::move(*config));
    if (!config) {
        return fail(std::move(config.error()).context(fmt::format("task.toml 解析失败: {}", path_text(task_dir))));
    }
    return Task{
        .name = std::move(*name),
        .dir = task_dir,
        .watch = fs::path(config->watch),
        .output = fs::path(config->output),
        .enabled = config->enabled,
        .notify = config->notify,
    };
}

Status validate_task_name(std::string_view name) {
    // A name made only of white space counts as empty.
    if (trim_white_space(name).empty()) return fail("任务名不能为空");
    if (name == "." || name == "..") return fail("任务名不能是 \".\" 或 \"..\"");

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    // ICU's U8_NEXT takes int32 lengths, so longer names are scanned only up to INT32_MAX bytes.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t start = at;
        UChar32 c;
        // U8_NEXT moves at past one code point, or past a malformed sequence, in which case c is
        // negative.
        U8_NEXT(bytes, at, length, c);
        // Only a decoded character is tested; the message quotes its exact bytes, so "a:b" reports
        // ":".
        if (c >= 0 && is_forbidden_in_name(c)) {
            return fail(fmt::format("任务名含非法字符 \"{}\": {}",
                                    name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)),
                                    name));
        }
    }
    return {};
}

Status save_task_config(const fs::path& task_dir, const Task& task) {
    // Rendering fails before anything is written, so a non-UTF-8 path leaves the existing
    // task.toml as it was.
    auto text = TRY(render_task_config(task));

    return write_settings_file(task_dir / kTaskFile, text);
}

Status write_default_ai_prompt(const fs::path& path) { return write_file_in_place(path, builtin_ai_prompt_text()); }

}  // namespace ferrowin::core
