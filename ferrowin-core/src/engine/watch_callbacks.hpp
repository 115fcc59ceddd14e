// What the engine's three kinds of watcher do with an event.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine/pending_table.hpp"
#include "ferrowin/core/channel.hpp"
#include "ferrowin/core/task_store.hpp"
#include "platform/file_watcher.hpp"

namespace ferrowin::core {

struct ReloadSignal {};
using ReloadChannel = Channel<ReloadSignal>;

// Records every regular file the event names for the task.
void on_watch_event(PendingTable& pending, const std::shared_ptr<const Task>& task,
                    const std::shared_ptr<const std::string>& script, const Result<platform::WatchEvent>& event);

// Asks for a reload when the tasks folder itself, or a .lua or .toml file
// inside it, changes.
void on_tasks_dir_event(ReloadChannel& reload, const std::filesystem::path& tasks_dir,
                        const Result<platform::WatchEvent>& event);

// Asks for a reload when the configuration file changes.
void on_config_event(ReloadChannel& reload, const std::filesystem::path& config_path,
                     const Result<platform::WatchEvent>& event);

}  // namespace ferrowin::core
