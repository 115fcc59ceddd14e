// The engine lock: at most one engine per data folder, across processes and
// inside one process.
#pragma once

#include <filesystem>
#include <utility>

#include "ferrowin/error.hpp"

namespace ferrowin::core {

// An open, locked `engine.lock`; closing it (destruction) releases the lock.
class EngineLock {
public:
    explicit EngineLock(int fd) : fd_(fd) {}
    EngineLock(EngineLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    EngineLock& operator=(EngineLock&& other) noexcept;
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;
    ~EngineLock();

private:
    int fd_ = -1;
};

Result<EngineLock> acquire_engine_lock(const std::filesystem::path& data_dir);

}  // namespace ferrowin::core
