// File operations of the per-file pipeline: atomic writes through a
// `.ferrowin-tmp` sibling, free names, and the reserved folders of a watch
// folder (`_originals`, `_ferrowin_failed`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowin/core/atomic_file.hpp"
#include "ferrowin/error.hpp"

namespace ferrowin::core {

inline constexpr std::string_view kOriginalsFolder = "_originals";
inline constexpr std::string_view kFailedFolder = "_ferrowin_failed";
inline constexpr std::string_view kTempSuffix = ".ferrowin-tmp";

// A file name split at its last '.', unless that dot is the first character:
// "a.b.png" -> {"a.b", "png"}, ".cfg" -> {".cfg", none}, "photo." -> {"photo", ""}.
struct NameParts {
    std::string stem;
    std::optional<std::string> extension;
};
NameParts split_file_name(std::string_view name);

// A path with a NUL cannot be handed to the system: it would act on the
// path cut at the NUL. Paths from scripts and files are checked with this,
// and shown in messages with each NUL as "\0".
bool holds_nul(std::string_view text);
std::string with_visible_nul(std::string_view text);

// The path's last component as bytes; none for "", "." and "..".
std::optional<std::string> file_name_of(const std::filesystem::path& path);

// Like write_atomic, but never replaces anything: the file lands under
// free_file_name(folder, name), or under the next free name when another
// writer takes that one meanwhile. Returns where it landed.
Result<std::filesystem::path> write_atomic_new(const std::filesystem::path& folder, std::string_view name,
                                               std::span<const std::uint8_t> bytes);

// folder/name when nothing is there, else folder/"stem-N.ext" for the first
// free N in first_n..last_n, else folder/"stem-overflow.ext" untested.
std::filesystem::path free_file_name(const std::filesystem::path& folder, std::string_view name,
                                     std::uint64_t first_n = 1, std::uint64_t last_n = 4'294'967'294);

// Moves the file into watch_folder/reserved under a free name (rename, else
// copy and delete); never replaces a file. Returns the new path.
Result<std::filesystem::path> move_to_reserved_folder(const std::filesystem::path& watch_folder,
                                                      std::string_view reserved, const std::filesystem::path& file);

// The folder's entries (not recursive), sorted component by component, each
// name by its bytes (UTF-8 byte order is code point order); none when the
// folder cannot be listed. An entry the listing cannot read ends it.
std::optional<std::vector<std::filesystem::path>> sorted_folder_entries(const std::filesystem::path& folder);

// Equal components: '/' and '\' both separate, repeated separators and "."
// are ignored, components compare exactly.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
// same_components, or full texts equal after full Unicode lower-casing.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ferrowin::core
