#include "ferrowin/core/engine_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "ferrowin/unicode.hpp"
#include "platform/file_io.hpp"

namespace ferrowin::core {

EngineLock& EngineLock::operator=(EngineLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the descriptor is the unlock: the lock belongs to this open file
// description and dies with it.
EngineLock::~EngineLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<EngineLock> acquire_engine_lock(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail(Error::from_os(ec));

    const std::filesystem::path lock_path = data_dir / "engine.lock";
    // Never truncated: an attempt that ends without the lock must leave the
    // holder's process id in place.
    const int fd = platform::open_retrying(lock_path, O_WRONLY | O_CREAT);
    if (fd < 0) {
        return fail(Error(fmt::format("打开锁文件失败: {}", path_text(lock_path)), Error::from_os(errno)));
    }
    EngineLock held(fd);

    // An open-file-description lock, unlike a classic POSIX record lock, also
    // refuses a second open of the same process. l_len 0 covers the whole file
    // at any length.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        if (error == EAGAIN || error == EACCES) {
            return fail(fmt::format("引擎已在运行（锁被占用）: {}", path_text(lock_path)));
        }
        return fail(Error("加锁失败", Error::from_os(error)));
    }

    // Written over the start without shortening the file; a failure leaves
    // the lock held all the same.
    const std::string pid = fmt::format("{}\n", ::getpid());
    [[maybe_unused]] const ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
    return held;
}

}  // namespace ferrowin::core
