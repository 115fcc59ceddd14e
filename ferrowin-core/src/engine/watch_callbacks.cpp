/*
 * Turns watcher events into engine work. Events from a task's watch folder become pending-table
 * entries, one for each regular file they name. Events on the tasks folder or on the configuration
 * file become at most one reload signal each, through one shared scan that stops at the first path
 * that qualifies. All three handlers drop an event that arrives as an error.
 */
#include "engine/watch_callbacks.hpp"

#include <sys/stat.h>

#include "engine/paths.hpp"
#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::core {
namespace {

// The text after the last "." of the file name, in ASCII lower case; empty
// when there is none or the only "." is the first character.
std::string lower_extension(const std::filesystem::path& path) {
    // Example: "Photo.JPG" gives "jpg"; "Makefile" and ".lua" give "", since split_file_name finds
    // no extension in either.
    return ascii_lower(split_file_name(path.filename().native()).extension.value_or(""));
}

// The folder itself always counts. Below it, a file at any depth counts when its extension is lua
// or toml in any case, so "a/B.TOML" does. Any other path under the folder, or any path outside
// it, never counts.
bool asks_for_tasks_reload(const std::filesystem::path& path, const std::filesystem::path& tasks_dir) {
    if (same_components(path, tasks_dir)) return true;
    if (!starts_with_components(path, tasks_dir)) return false;
    const std::string ext = lower_extension(path);
    return ext == "lua" || ext == "toml";
}

// One signal at most per event; a full or closed channel drops it.
template <class AsksForReload>
void reload_when_any(ReloadChannel& reload, const Result<platform::WatchEvent>& event, AsksForReload asks) {
    // A failed event carries no paths, so it is ignored rather than treated as a change.
    if (!event) return;
    for (const auto& path : event->paths) {
        if (asks(path)) {
            // The send does not block, so a watcher callback never waits on the engine.
            reload.try_send(ReloadSignal{});
            return;
        }
    }
}

}  // namespace

void on_watch_event(PendingTable& pending, const std::shared_ptr<const Task>& task,
                    const std::shared_ptr<const std::string>& script, const Result<platform::WatchEvent>& event) {
    if (!event) return;
    for (const auto& path : event->paths) {
        struct stat info {};
        // A path that is already gone by the time the event arrives fails stat and is skipped.
        if (::stat(path.c_str(), &info) != 0) continue;
        // stat follows links, so a link to a regular file is recorded and folders are not. A size
        // that cannot be read on the second stat is recorded as 0.
        if (!S_ISREG(info.st_mode)) continue;
        std::uint64_t size = 0;
        if (::stat(path.c_str(), &info) == 0) size = static_cast<std::uint64_t>(info.st_size);
        record_pending(pending, path, size, task, script);
    }
}

void on_tasks_dir_event(ReloadChannel& reload, const std::filesystem::path& tasks_dir,
                        const Result<platform::WatchEvent>& event) {
    reload_when_any(reload, event, [&](const auto& path) { return asks_for_tasks_reload(path, tasks_dir); });
}

void on_config_event(ReloadChannel& reload, const std::filesystem::path& config_path,
                     const Result<platform::WatchEvent>& event) {
    reload_when_any(reload, event, [&](const auto& path) { return same_components(path, config_path); });
}

}  // namespace ferrowin::core
