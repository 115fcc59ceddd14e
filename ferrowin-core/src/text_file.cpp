/*
 * Reads a whole file into a string through POSIX calls, retrying reads interrupted by signals, and
 * rejects content that is not valid UTF-8.
 */
#include "ferrowin/core/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ferrowin/unicode.hpp"

namespace ferrowin::core {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_os(errno));
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, because close may overwrite it.
            const int saved = errno;
            ::close(fd);
            return fail(Error::from_os(saved));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return fail("文件内容不是有效的 UTF-8 文本");
    return text;
}

}  // namespace ferrowin::core
