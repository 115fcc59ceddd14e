/*
 * Holds the files a watcher reported in a mutex-guarded map until their size stops changing, then
 * hands them to the workers as jobs. record_pending runs on each sighting and refreshes the size
 * and the time. take_settled_files runs each tick, stats the quiet entries and moves the settled
 * ones out.
 */
#include "engine/pending_table.hpp"

#include <sys/stat.h>

namespace ferrowin::core {

void record_pending(PendingTable& table, const std::filesystem::path& path, std::uint64_t size,
                    std::shared_ptr<const Task> task, std::shared_ptr<const std::string> script) {
    std::lock_guard lock(table.mutex);
    // operator[] creates a fresh entry the first time a path is seen.
    PendingFile& entry = table.entries[path];
    entry.size = size;
    entry.task = std::move(task);
    entry.script = std::move(script);
    entry.last_seen = std::chrono::steady_clock::now();
}

std::vector<FileJob> take_settled_files(PendingTable& table) {
    std::vector<FileJob> jobs;
    std::lock_guard lock(table.mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = table.entries.begin(); it != table.entries.end();) {
        PendingFile& entry = it->second;
        // Example: recorded at 100 bytes; two seconds later stat gives 150, so the clock restarts.
        // If stat still gives 150 two seconds after that, the entry becomes a job.
        if (now - entry.last_seen < kSettleTime) {
            ++it;
            continue;
        }
        struct stat info {};
        if (::stat(it->first.c_str(), &info) != 0) {
            it = table.entries.erase(it);
            continue;
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size == entry.size) {
            jobs.push_back(FileJob{it->first, std::move(entry.task), std::move(entry.script)});
            it = table.entries.erase(it);
        } else {
            entry.size = size;
            entry.last_seen = now;
            ++it;
        }
    }
    return jobs;
}

}  // namespace ferrowin::core
