#include "ferrowin/core/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ferrowin/unicode.hpp"

namespace ferrowin::core {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_os(errno));
    std::string bytes;
    // One allocation for a regular file: its size and one byte more, so the
    // read that finds the end needs no growth. The loop still reads to the
    // real end in case the file grows or shrinks meanwhile.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    }
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(used + 64 * 1024);
        const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            return fail(Error::from_os(saved));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(used);
    return bytes;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (text && !is_valid_utf8(*text)) return fail("文件内容不是有效的 UTF-8 文本");
    return text;
}

}  // namespace ferrowin::core
