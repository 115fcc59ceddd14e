#include "ferrowin/core/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "ferrowin/unicode.hpp"
#include "platform/file_system.hpp"

namespace ferrowin::core {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const auto file = platform::open_file(path, O_RDONLY);
    if (!file) return fail(Error::from_os(file.error()));
    std::string bytes;
    // One allocation for a regular file: its size and one byte more, so the
    // read that finds the end needs no growth. The loop still reads to the
    // real end in case the file grows or shrinks meanwhile.
    struct stat info {};
    if (::fstat(file->fd(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    }
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(used + 64 * 1024);
        const auto got = platform::read_some(*file, std::span(bytes).subspan(used));
        if (!got) return fail(Error::from_os(got.error()));
        if (*got == 0) break;
        used += *got;
    }
    bytes.resize(used);
    return bytes;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (text && !is_valid_utf8(*text)) return fail("文件内容不是有效的 UTF-8 文本");
    return text;
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
    auto written = platform::write_whole_file(path, bytes);
    if (!written) return fail(std::move(written.error().error));
    return {};
}

}  // namespace ferrowin::core
