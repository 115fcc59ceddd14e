/*
 * Writes whole files through raw POSIX descriptors and reports the operating system's errno as an
 * Error. write_whole_file opens the file with open_retrying, passes the descriptor to write_all,
 * and closes it before reporting anything, so neither failure path leaves a descriptor open.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ferrowin::core::platform {

int open_retrying(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        // O_CLOEXEC is added to whatever flags are given; the mode only takes effect together with
        // O_CREAT.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_os(errno));
        }
        // After a short write the unsent rest stays in the view, and the loop sends it again.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, WriteError> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return std::unexpected(WriteError{WriteError::Step::Open, Error::from_os(errno)});
    auto written = write_all(fd, bytes);
    // close() reports delayed write errors (NFS, full disks) that write() did not.
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    // A write failure is reported ahead of a close failure because it happened first.
    if (!written) return std::unexpected(WriteError{WriteError::Step::Write, std::move(written.error())});
    if (!closed) return std::unexpected(WriteError{WriteError::Step::Write, Error::from_os(errno)});
    return {};
}

}  // namespace ferrowin::core::platform
