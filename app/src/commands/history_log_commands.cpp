/*
 * Serves the engine's history rows and the tail of its log file as JSON arrays. list_history
 * passes its filters to the core query and turns each row into an object. get_logs reads
 * ferro_win.log from the data folder, splits it into lines and keeps the last ones.
 */
#include "commands/history_log_commands.hpp"

#include <string_view>
#include <vector>

#include "ferrowin/core/history.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/core/text_file.hpp"

namespace ferrowin::app::commands {
namespace {

constexpr std::uint64_t kDefaultLogLines = 200;

// Lines at line feeds, a carriage return before one dropped; a final line
// feed makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The carriage return is dropped only when a line feed follows it; a final "x\r" with no
        // line feed keeps its "\r".
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

CommandResult list_history(CommandContext&, std::optional<std::uint32_t> limit, std::optional<std::string> task) {
    auto rows = core::list_history(limit, std::move(task));
    if (!rows) return std::unexpected(rows.error().full());
    Json answer = Json::array();
    for (core::HistoryRow& row : *rows) {
        answer.push_back(Json{
            {"ts", std::move(row.ts)},
            {"task", std::move(row.task)},
            {"src", std::move(row.src)},
            {"result", std::move(row.result)},
            {"orig_bytes", row.orig_bytes},
            {"result_bytes", row.result_bytes},
            {"status", std::move(row.status)},
            {"error", std::move(row.error)},
        });
    }
    return answer;
}

CommandResult get_logs(CommandContext&, std::optional<std::uint64_t> count) {
    Json answer = Json::array();
    auto text = core::read_utf8_file(core::data_dir() / "ferro_win.log");
    // A missing or unreadable log gives an empty array, not an error.
    if (!text) return answer;
    const std::vector<std::string_view> lines = split_lines(*text);
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(count.value_or(kDefaultLogLines), lines.size()));
    for (std::size_t i = lines.size() - wanted; i < lines.size(); ++i) answer.push_back(lines[i]);
    return answer;
}

}  // namespace ferrowin::app::commands
