// Reading and writing whole files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ferrowin/error.hpp"

namespace ferrowin::core {

// The file's bytes, or the operating system's error.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The operating system's error, or an error when the bytes are not UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Creates or truncates the file in place (the same inode, so its links and
// mode stay) and writes all bytes; the operating system's error otherwise.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ferrowin::core
