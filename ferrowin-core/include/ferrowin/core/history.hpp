// The history database `history.db`: one row per finished file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowin/error.hpp"

namespace ferrowin::core {

struct HistoryRow {
    std::string ts{};  // UTC "YYYY-MM-DD hh:mm:ss"
    std::string task{};
    std::string src{};     // path texts; invalid UTF-8 is stored as U+FFFD
    std::string result{};  // empty for a failure
    std::uint64_t orig_bytes = 0;
    std::uint64_t result_bytes = 0;
    std::string status{};  // "ok" or "fail"
    std::string error{};
};

// An open connection behind a mutex, shared by the workers.
class HistoryStore;

Result<std::shared_ptr<HistoryStore>> open_history_store(const std::filesystem::path& db_path);

// Never fails to its caller: a failed insert becomes an ERROR log line. An
// empty `ts` is stamped with the current UTC time.
void insert_history_row(HistoryStore& store, const HistoryRow& row);

// Newest first; limit defaults to 50. Opens history.db in the data folder.
Result<std::vector<HistoryRow>> list_history(std::optional<std::uint32_t> limit, std::optional<std::string> task);

}  // namespace ferrowin::core
