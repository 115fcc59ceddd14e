// Reading whole files.
#pragma once

#include <filesystem>
#include <string>

#include "ferrowin/error.hpp"

namespace ferrowin::core {

// The file's bytes, or the operating system's error.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The operating system's error, or an error when the bytes are not UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace ferrowin::core
