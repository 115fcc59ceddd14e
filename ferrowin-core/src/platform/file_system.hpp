// The system calls behind the core's file handling: opening, reading and
// writing, fsync, renames with and without replacing, links, and the two
// kinds of lock. One implementation per platform; everything above it is
// platform-free. Each call answers the system's errno on failure, so callers
// can tell "taken" from "broken".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "ferrowin/error.hpp"

namespace ferrowin::core::platform {

template <class T>
using SysResult = std::expected<T, int>;  // the errno of a failure

// An owned open descriptor and the path it was opened by; closes on
// destruction. The path is what the fault hook and the messages see.
class File {
public:
    File() = default;
    File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now and answers what close(2) reports: the delayed write
    // errors (NFS, a full disk) that write(2) did not.
    SysResult<void> close();

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// The calls a fault hook can intercept.
enum class Call { Open, Read, Write, Truncate, Sync, Rename, RenameNoReplace, Link, Unlink, Lock };

// Consulted before every call below with the path it concerns: a non-zero
// errno makes the call fail with it before reaching the system. Tests install
// one to fail a call or hold it; the program itself never does. Empty removes it.
using FaultHook = std::function<int(Call, const std::filesystem::path&)>;
void set_fault_hook(FaultHook hook);

// open(2) with O_CLOEXEC (mode for created files), retried on EINTR. A path
// holding a NUL is EINVAL: the system would open the path cut at the NUL.
SysResult<File> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0644);

// One read(2), retried on EINTR; 0 at the end of the file.
SysResult<std::size_t> read_some(const File& file, std::span<char> out);
// Writes all bytes, retrying short writes; `at` writes there (pwrite) instead.
SysResult<void> write_all(const File& file, std::string_view bytes);
SysResult<void> write_at(const File& file, std::string_view bytes, off_t at);
SysResult<void> truncate_file(const File& file);
SysResult<void> sync_file(const File& file);

// The inode behind a descriptor or a name (not following a final link).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
SysResult<FileIdentity> identity(const File& file);
SysResult<FileIdentity> identity_of(const std::filesystem::path& path);

SysResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Refuses with EEXIST when `to` exists; EINVAL, ENOSYS or ENOTSUP when the
// filesystem cannot refuse.
SysResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
SysResult<void> link_file(const std::filesystem::path& from, const std::filesystem::path& to);
SysResult<void> unlink_file(const std::filesystem::path& path);

// An exclusive flock; without `wait`, false when another holder has it.
SysResult<bool> lock_exclusive(const File& file, bool wait);
// An exclusive open-file-description lock over the whole file, without
// waiting: false when it is held, also by another open of this process.
SysResult<bool> lock_description(const File& file);

// Creates or truncates the file in place and writes all bytes; which step
// failed tells the callers' messages apart.
struct WriteError {
    enum class Step { Open, Write } step;
    Error error;
};
std::expected<void, WriteError> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ferrowin::core::platform
