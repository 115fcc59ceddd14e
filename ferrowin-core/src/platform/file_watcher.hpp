// A file-system change watcher: recursive and non-recursive watches whose
// events (or errors) reach a callback on the watcher's own thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "ferrowin/error.hpp"

namespace ferrowin::core::platform {

enum class WatchEventKind { Create, Modify, CloseWrite, MovedFrom, MovedTo, Delete, Attrib, Access };

struct WatchEvent {
    WatchEventKind kind = WatchEventKind::Modify;
    std::vector<std::filesystem::path> paths;
};

// Called on the watcher's thread with an event or an error of the watcher.
using WatchCallback = std::function<void(const Result<WatchEvent>&)>;

struct WatcherOptions {
    // Reads (open, read, close without writing). Off by default: the engine's
    // own reads of a watched file would otherwise report it again and again.
    bool report_access = false;
};

class FileWatcher {
public:
    virtual ~FileWatcher() = default;
    // Event paths are the watched path made absolute, joined with the names
    // below it. A recursive watch follows folders created or moved in later.
    virtual Status watch(const std::filesystem::path& path, bool recursive) = 0;
};

// Starts the watcher's thread. Dropping the watcher stops and joins it: no
// callback runs once the destructor has returned. Never drop a watcher from
// its own callback.
Result<std::unique_ptr<FileWatcher>> create_file_watcher(WatchCallback callback, WatcherOptions options = {});

}  // namespace ferrowin::core::platform
