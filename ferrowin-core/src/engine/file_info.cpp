/*
 * Builds the FileInfo handed to a task script from a path, giving nothing when the file's size
 * cannot be read or the path ends in no usable name.
 */
#include "ferrowin/core/file_info.hpp"

#include <system_error>

#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::core {

std::optional<FileInfo> file_info_from_path(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto name = file_name_of(path);
    if (!name) return std::nullopt;

    const NameParts parts = split_file_name(*name);
    FileInfo info;
    info.path = path_text(path);
    info.name = to_utf8_lossy(*name);
    info.stem = to_utf8_lossy(parts.stem);
    // For "photo.tar.GZ" the last dot splits stem "photo.tar" from ext "gz"; ".bashrc" has its
    // only dot first, so its stem is ".bashrc" and ext stays empty.
    info.ext = parts.extension ? to_lower_full(*parts.extension) : std::string();
    info.size = size;
    return info;
}

}  // namespace ferrowin::core
