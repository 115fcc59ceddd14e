/*
 * Finds, replaces and re-executes the running program's file. replace_program_file writes the new
 * bytes to a temporary file beside the program, gives it the old file's mode and syncs it. It then
 * renames the temporary over the program and syncs the folder, and it removes the temporary on any
 * failure. running_program_path must be read before the replacement, because /proc/self/exe names
 * the replaced file afterwards. restart_program runs the caller's shutdown step and then execv's
 * the path.
 */
#include "update/program_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::app::update {

namespace fs = std::filesystem;

namespace {

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // write may accept fewer bytes than asked for, so the span advances by what was written.
        // EINTR retries, so a signal never cuts the file short.
        const ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_os(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(done));
    }
    return {};
}

// The temporary file gets its executable mode before the rename, so the
// program's name never points at a file that cannot run.
Status write_executable(const fs::path& temp, mode_t mode, std::span<const std::uint8_t> bytes) {
    // O_TRUNC clears a temporary left over from an earlier attempt. O_NOFOLLOW refuses to write
    // through a symlink placed at that name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) return fail(Error::from_os(errno));
    Status status = write_all(fd, bytes);
    if (status && ::fchmod(fd, mode) != 0) status = fail(Error::from_os(errno));
    if (status && ::fsync(fd) != 0) status = fail(Error::from_os(errno));
    // close runs even after a failure, but its error only replaces a success, so the first failure
    // is the one reported.
    if (::close(fd) != 0 && status) status = fail(Error::from_os(errno));
    return status;
}

}  // namespace

Result<fs::path> running_program_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error::from_os(ec).context("无法确定程序文件的位置"));
    return path;
}

Status replace_program_file(const fs::path& program, std::span<const std::uint8_t> bytes) {
    // The new file keeps the old one's permissions, and can always be run by its owner.
    struct stat info {};
    // Example: an old mode of 0644 becomes 0644 | 0500 = 0744, and 0750 stays 0750. When stat
    // fails, for example because no file exists yet, 0755 is the base.
    const mode_t mode = (::stat(program.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0755) | S_IXUSR | S_IRUSR;
    // The temporary sits in the program's own folder, so the rename stays within one filesystem
    // and replaces the file in one step.
    const fs::path temp = program.parent_path() / (program.filename().native() + std::string(core::kTempSuffix));
    if (auto written = write_executable(temp, mode, bytes); !written) {
        ::unlink(temp.c_str());
        return fail(std::move(written.error()).context(fmt::format("写入 {} 失败", path_text(temp))));
    }
    if (::rename(temp.c_str(), program.c_str()) != 0) {
        // errno is saved first because unlink may overwrite it.
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(Error::from_os(error).context(fmt::format("替换程序文件 {} 失败", path_text(program))));
    }
    // The rename itself lasts only once the folder is synced.
    if (const int folder = ::open(program.parent_path().empty() ? "." : program.parent_path().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

Error restart_program(const std::function<void()>& stop_engine, const fs::path& program) {
    if (stop_engine) stop_engine();
    std::string file = program.native();
    // argv holds only the program path as argv[0]. execv passes the current environment on
    // unchanged.
    std::array<char*, 2> argv{file.data(), nullptr};
    ::execv(file.c_str(), argv.data());
    // Control reaches this line only when execv failed, and errno still holds its error.
    return Error::from_os(errno).context(fmt::format("重新启动 {} 失败", path_text(program)));
}

}  // namespace ferrowin::app::update
