// The `file` table a script is given, built from a file's path.
#pragma once

#include <filesystem>
#include <optional>

#include "ferrowin/core/script.hpp"

namespace ferrowin::core {

// path, name, stem, ext (lower case) and size of the file; nothing when its
// metadata cannot be read or the path has no file name.
std::optional<FileInfo> file_info_from_path(const std::filesystem::path& path);

}  // namespace ferrowin::core
