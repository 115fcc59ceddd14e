// The engine lock: at most one engine per data folder, across processes and
// inside one process.
#pragma once

#include <filesystem>
#include <memory>

#include "ferrowin/error.hpp"

namespace ferrowin::core {

namespace platform {
class File;
}

// An open, locked `engine.lock`; closing it (destruction) releases the lock.
class EngineLock {
public:
    explicit EngineLock(platform::File file);
    EngineLock(EngineLock&& other) noexcept;
    EngineLock& operator=(EngineLock&& other) noexcept;
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;
    ~EngineLock();

private:
    std::unique_ptr<platform::File> file_;
};

Result<EngineLock> acquire_engine_lock(const std::filesystem::path& data_dir);

}  // namespace ferrowin::core
