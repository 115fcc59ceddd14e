// Everything a running engine holds, and its teardown.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/pending_table.hpp"
#include "engine/task_table.hpp"
#include "engine/watch_callbacks.hpp"
#include "engine/worker.hpp"
#include "ferrowin/core/engine.hpp"
#include "ferrowin/core/engine_lock.hpp"
#include "ferrowin/core/general_config.hpp"
#include "ferrowin/core/history.hpp"
#include "platform/file_watcher.hpp"

namespace ferrowin::core {

inline constexpr std::chrono::milliseconds kTickInterval{300};
inline constexpr std::chrono::milliseconds kReloadDelay{600};

struct EngineRuntime {
    std::filesystem::path data_dir;
    std::optional<EngineLock> lock;
    std::shared_ptr<HistoryStore> history;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<std::atomic<bool>> paused;
    std::shared_ptr<StopChannel> stop;
    General general;
    std::shared_ptr<PendingTable> pending;
    std::shared_ptr<JobQueue> jobs;
    std::filesystem::path config_path;  // absolute
    std::shared_ptr<ReloadChannel> reload;
    std::unique_ptr<platform::FileWatcher> config_watcher;
    std::chrono::steady_clock::time_point next_tick;
    std::filesystem::path tasks_dir;
    TaskTable table;

    EngineRuntime() = default;
    EngineRuntime(const EngineRuntime&) = delete;
    EngineRuntime& operator=(const EngineRuntime&) = delete;
    ~EngineRuntime() { tear_down(); }

    // Releases everything in the stop's order; whatever was never taken is
    // skipped, so this also undoes a start-up that failed half-way. Queued
    // jobs stay with the workers, who end once the queue is drained.
    void tear_down();

    TaskTableSources task_table_sources() const { return {data_dir, tasks_dir, pending, reload}; }
};

// The loop: returns after a stop, or with the error of a failed reload.
Status run_engine_loop(EngineRuntime& engine);

}  // namespace ferrowin::core
