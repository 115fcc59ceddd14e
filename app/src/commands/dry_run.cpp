/*
 * Dry-runs a task's script on one sample file. It takes the given source or the stored script,
 * validates it, loads the task to find its watch folder, and picks the first regular file by
 * sorted name that is not a reserved entry. It then runs the script on that file's information and
 * describes each resulting operation as a text line for the page; nothing is converted, written or
 * moved.
 */
#include "commands/dry_run.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/task_commands.hpp"
#include "ferrowin/core/file_info.hpp"
#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/core/script.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::app::commands {
namespace {

namespace fs = std::filesystem;

using Failure = std::unexpected<std::string>;

// Leaves out the failed and originals folders and any name ending in the temporary suffix, so none
// of them is chosen as a sample.
bool is_reserved_name(const std::string& name) {
    return name == core::kFailedFolder || name == core::kOriginalsFolder || name.ends_with(core::kTempSuffix);
}

// The whole listing is sorted before any metadata is read; then only the
// candidates up to the first regular file are looked at.
std::optional<fs::path> first_sample(const fs::path& watch) {
    const auto paths = core::sorted_folder_entries(watch);
    if (!paths) return std::nullopt;
    for (const fs::path& path : *paths) {
        if (is_reserved_name(path.filename().string())) continue;
        std::error_code kind_error;
        // An error while checking the kind counts as not a regular file, and the scan moves on.
        if (fs::is_regular_file(path, kind_error)) return path;
    }
    return std::nullopt;
}

// A sample that vanished since it was chosen still has its names; only its
// size is unknown then.
core::FileInfo sample_info(const fs::path& sample) {
    if (auto info = core::file_info_from_path(sample)) return std::move(*info);
    const core::NameParts parts = core::split_file_name(sample.filename().string());
    return core::FileInfo{
        .path = path_text(sample),
        .name = to_utf8_lossy(sample.filename().string()),
        .stem = to_utf8_lossy(parts.stem),
        .ext = parts.extension ? to_lower_full(*parts.extension) : std::string(),
        .size = 0,
    };
}

std::string operation_line(const core::Operation& operation) {
    if (const auto* convert = std::get_if<core::Convert>(&operation)) {
        // Example: max_kb 200 gives "200KB"; with no limit the line says "不限".
        const std::string limit = convert->max_kb ? fmt::format("{}KB", *convert->max_kb) : "不限";
        return fmt::format("convert: 转码为 {}，质量 {}，体积上限 {}",
                           convert->format == imaging::OutputFormat::Avif ? "avif" : "webp", convert->quality, limit);
    }
    // Every operation that is not a Convert is read here as a Save.
    const auto& save = std::get<core::Save>(operation);
    std::string line = "save: 写入输出目录";
    // An empty dir or name is treated like an absent one, so nothing is appended.
    if (save.dir && !save.dir->empty()) line += fmt::format("/{}", *save.dir);
    if (save.name && !save.name->empty()) line += fmt::format("，文件名前缀 {}", *save.name);
    return line;
}

}  // namespace

CommandResult dry_run_script(CommandContext&, std::string name, std::optional<std::string> source) {
    const fs::path data_dir = core::data_dir();
    // An unsaved source from the editor takes precedence over the stored script.
    if (!source) {
        auto stored = read_task_script(data_dir, name);
        if (!stored) return Failure(std::move(stored.error()));
        source = std::move(*stored);
    }
    if (auto valid = check_script(*source); !valid) return Failure(std::move(valid.error()));

    auto folder = task_dir(data_dir, name);
    if (!folder) return Failure(std::move(folder.error()));
    auto task = core::load_task(*folder);
    if (!task) return Failure(task.error().full());

    const std::optional<fs::path> sample = first_sample(task->watch);
    if (!sample) return Failure("监控目录暂无样例文件，先放一个图片再试跑");
    auto operations = core::run_on_file(*source, sample_info(*sample));
    if (!operations) return Failure(fmt::format("试跑失败: {:#}", operations.error()));
    Json lines = Json::array();
    // An empty operation list means the script skipped the file, shown as one line instead of an
    // empty answer.
    if (operations->empty()) lines.push_back("跳过（脚本返回空）");
    for (const core::Operation& operation : *operations) lines.push_back(operation_line(operation));
    return lines;
}

}  // namespace ferrowin::app::commands
