// Opening the history database with a chosen busy time-out; the engine and
// the commands use open_history_store, which waits 5,000 ms.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "ferrowin/core/history.hpp"

namespace ferrowin::core {

Result<std::shared_ptr<HistoryStore>> open_history_store(const std::filesystem::path& db_path,
                                                         std::chrono::milliseconds busy_timeout);

}  // namespace ferrowin::core
