// Whole-file writes with the operating system's own errors, for the
// small text files of the data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ferrowin/error.hpp"

namespace ferrowin::core::platform {

// Which step of write_whole_file failed: callers word the two differently.
struct WriteError {
    enum class Step { Open, Write } step;
    Error error;
};

// Creates or truncates the file in place and writes all bytes.
std::expected<void, WriteError> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// open(2) with O_CLOEXEC and mode 0644 for created files, retried on EINTR;
// the descriptor, or -1 with errno set.
int open_retrying(const std::filesystem::path& path, int flags);

// Writes all bytes to an open descriptor, retrying short writes.
Status write_all(int fd, std::string_view bytes);

}  // namespace ferrowin::core::platform
