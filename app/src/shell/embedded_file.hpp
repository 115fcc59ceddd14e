// Files compiled into the program at build time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ferrowin::app::embedded {

struct EmbeddedFile {
    std::string_view name;
    const unsigned char* bytes;
    std::size_t size;
};

// The page, each file Brotli-compressed, named by its path ("/index.html").
extern const EmbeddedFile page_files[];
extern const std::size_t page_files_count;
// The shell's own files: the window icon and the page-side shell interface.
extern const EmbeddedFile shell_files[];
extern const std::size_t shell_files_count;

inline std::span<const EmbeddedFile> page() { return {page_files, page_files_count}; }
inline std::span<const EmbeddedFile> shell() { return {shell_files, shell_files_count}; }

}  // namespace ferrowin::app::embedded
