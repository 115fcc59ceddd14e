// Files seen by a task watcher and not yet handed to the workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/worker.hpp"
#include "ferrowin/core/task_store.hpp"

namespace ferrowin::core {

struct PendingFile {
    std::uint64_t size = 0;
    std::shared_ptr<const Task> task;
    std::shared_ptr<const std::string> script;
    std::chrono::steady_clock::time_point last_seen;
};

// Keyed by the path as the watcher reported it; path ordering compares
// components, so repeated separators name the same entry.
struct PendingTable {
    std::mutex mutex;
    std::map<std::filesystem::path, PendingFile> entries;
};

// How long a file must stay quiet, with an unchanged size, before it goes out.
inline constexpr std::chrono::seconds kSettleTime{2};

// Inserts the file, or replaces what is known of it, as seen now.
void record_pending(PendingTable& table, const std::filesystem::path& path, std::uint64_t size,
                    std::shared_ptr<const Task> task, std::shared_ptr<const std::string> script);

// One tick's scan: entries quiet for the settle time whose size is unchanged
// become jobs; vanished ones are forgotten; a changed size starts over. Holds
// the table's lock for the whole scan.
std::vector<FileJob> take_settled_files(PendingTable& table);

}  // namespace ferrowin::core
