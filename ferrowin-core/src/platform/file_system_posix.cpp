/*
 * Implements the platform file calls on POSIX, and every failure comes back as its errno. Most
 * calls first ask injected whether a test's fault hook wants them to fail; g_hooked lets them skip
 * the lock when no hook is set. Calls that take a path reject a path holding a NUL with EINVAL
 * before anything else. File owns one descriptor and closes it at most once, whether through
 * close(), move-assignment or destruction.
 */
#include "platform/file_system.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace ferrowin::core::platform {
namespace {

namespace fs = std::filesystem;

// Read on every call, so it stays a shared pointer swapped whole: a hook
// being replaced never runs half-destroyed.
std::mutex g_hook_lock;
std::shared_ptr<const FaultHook> g_hook;
std::atomic<bool> g_hooked{false};

int injected(Call call, const fs::path& path) {
    // Fast path: while no hook is installed, no call takes the lock.
    if (!g_hooked.load(std::memory_order_acquire)) return 0;
    std::shared_ptr<const FaultHook> hook;
    {
        const std::lock_guard guard(g_hook_lock);
        // Only the pointer copy happens under the lock and the hook runs outside it. A hook that
        // holds a call therefore blocks neither set_fault_hook nor other calls, and the copy keeps
        // a hook alive while it is being replaced.
        hook = g_hook;
    }
    return hook ? (*hook)(call, path) : 0;
}

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// The errno of a failed call, EINVAL for a path the system would cut short.
template <class Syscall>
SysResult<void> checked(Call call, const fs::path& path, Syscall syscall) {
    // A hook's errno wins and the syscall is never made; otherwise only a return of exactly 0
    // counts as success.
    if (int error = injected(call, path)) return std::unexpected(error);
    if (syscall() == 0) return {};
    return std::unexpected(errno);
}

template <class Syscall>
SysResult<void> checked_pair(Call call, const fs::path& from, const fs::path& to, Syscall syscall) {
    // Both paths are checked for a NUL, but the hook is shown only `to`.
    if (holds_nul(from) || holds_nul(to)) return std::unexpected(EINVAL);
    return checked(call, to, syscall);
}

}  // namespace

// The source is left at -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        // The old descriptor is closed first with its error dropped; then ownership moves over and
        // `other` is left at -1.
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

File::~File() { (void)close(); }

SysResult<void> File::close() {
    if (fd_ < 0) return {};
    // Linux frees the descriptor even when close fails, EINTR included.
    const int rc = ::close(std::exchange(fd_, -1));
    // fd_ is already -1 before ::close runs, so a second close() or the destructor does nothing;
    // EINTR counts as closed because the descriptor is freed anyway.
    if (rc != 0 && errno != EINTR) return std::unexpected(errno);
    return {};
}

void set_fault_hook(FaultHook hook) {
    const std::lock_guard guard(g_hook_lock);
    // An empty std::function clears the hook instead of storing an empty one; a caller still
    // holding the old shared_ptr keeps the old hook alive.
    g_hook = hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr;
    // The flag is stored under the same lock, so it changes together with the pointer.
    g_hooked.store(g_hook != nullptr, std::memory_order_release);
}

SysResult<File> open_file(const fs::path& path, int flags, mode_t mode) {
    if (holds_nul(path)) return std::unexpected(EINVAL);
    // A path holding a NUL is refused before the hook is asked.
    if (int error = injected(Call::Open, path)) return std::unexpected(error);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    // The File keeps the path so the hook and the messages of later calls on it can see it.
    return File(fd, path);
}

SysResult<std::size_t> read_some(const File& file, std::span<char> out) {
    // The hook is asked once per call, not again on each EINTR retry.
    if (int error = injected(Call::Read, file.path())) return std::unexpected(error);
    for (;;) {
        const ssize_t got = ::read(file.fd(), out.data(), out.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

SysResult<void> write_all(const File& file, std::string_view bytes) {
    if (int error = injected(Call::Write, file.path())) return std::unexpected(error);
    while (!bytes.empty()) {
        const ssize_t written = ::write(file.fd(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

SysResult<void> write_at(const File& file, std::string_view bytes, off_t at) {
    if (int error = injected(Call::Write, file.path())) return std::unexpected(error);
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(file.fd(), bytes.data(), bytes.size(), at);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        // pwrite leaves the file offset alone, so the position is advanced here by the bytes
        // written.
        at += written;
    }
    return {};
}

SysResult<void> truncate_file(const File& file) {
    return checked(Call::Truncate, file.path(), [&] { return ::ftruncate(file.fd(), 0); });
}

SysResult<void> sync_file(const File& file) {
    return checked(Call::Sync, file.path(), [&] { return ::fsync(file.fd()); });
}

SysResult<FileIdentity> identity(const File& file) {
    struct stat info {};
    // identity and identity_of never consult the fault hook.
    if (::fstat(file.fd(), &info) != 0) return std::unexpected(errno);
    return FileIdentity{info.st_dev, info.st_ino};
}

SysResult<FileIdentity> identity_of(const fs::path& path) {
    if (holds_nul(path)) return std::unexpected(EINVAL);
    struct stat info {};
    // lstat describes a final symlink itself, not what it points to.
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno);
    return FileIdentity{info.st_dev, info.st_ino};
}

SysResult<void> rename_replace(const fs::path& from, const fs::path& to) {
    return checked_pair(Call::Rename, from, to, [&] { return ::rename(from.c_str(), to.c_str()); });
}

SysResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    // With RENAME_NOREPLACE the existence check and the rename are one step; AT_FDCWD resolves
    // relative paths against the working directory.
    return checked_pair(Call::RenameNoReplace, from, to,
                        [&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE); });
}

SysResult<void> link_file(const fs::path& from, const fs::path& to) {
    return checked_pair(Call::Link, from, to, [&] { return ::link(from.c_str(), to.c_str()); });
}

SysResult<void> unlink_file(const fs::path& path) {
    if (holds_nul(path)) return std::unexpected(EINVAL);
    return checked(Call::Unlink, path, [&] { return ::unlink(path.c_str()); });
}

SysResult<bool> lock_exclusive(const File& file, bool wait) {
    if (int error = injected(Call::Lock, file.path())) return std::unexpected(error);
    int rc;
    do {
        // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of waiting.
        rc = ::flock(file.fd(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    // Only contention maps to false; any other errno is a failure.
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(errno);
}

SysResult<bool> lock_description(const File& file) {
    if (int error = injected(Call::Lock, file.path())) return std::unexpected(error);
    // l_len 0 covers the whole file at any length.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    int rc;
    do {
        // F_OFD_SETLK never waits. The lock belongs to the open file description, so a second open
        // of the same file in this process conflicts with it.
        rc = ::fcntl(file.fd(), F_OFD_SETLK, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    // A held lock may be reported as either EAGAIN or EACCES, and both mean contention.
    if (errno == EAGAIN || errno == EACCES) return false;
    return std::unexpected(errno);
}

std::expected<void, WriteError> write_whole_file(const fs::path& path, std::string_view bytes) {
    auto file = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file) return std::unexpected(WriteError{WriteError::Step::Open, Error::from_os(file.error())});
    auto written = write_all(*file, bytes);
    // The file is closed even after a failed write, so the descriptor never outlives the call, and
    // close can still surface delayed write errors.
    auto closed = file->close();
    // A write error takes precedence over a close error.
    if (!written) return std::unexpected(WriteError{WriteError::Step::Write, Error::from_os(written.error())});
    if (!closed) return std::unexpected(WriteError{WriteError::Step::Write, Error::from_os(closed.error())});
    return {};
}

}  // namespace ferrowin::core::platform
