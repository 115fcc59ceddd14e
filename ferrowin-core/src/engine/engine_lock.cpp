#include "ferrowin/core/engine_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "ferrowin/unicode.hpp"
#include "platform/file_system.hpp"

namespace ferrowin::core {

EngineLock::EngineLock(platform::File file) : file_(std::make_unique<platform::File>(std::move(file))) {}
EngineLock::EngineLock(EngineLock&& other) noexcept = default;
EngineLock& EngineLock::operator=(EngineLock&& other) noexcept = default;
// Closing the descriptor is the unlock: the lock belongs to this open file
// description and dies with it.
EngineLock::~EngineLock() = default;

Result<EngineLock> acquire_engine_lock(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail(Error::from_os(ec));

    const std::filesystem::path lock_path = data_dir / "engine.lock";
    // Never truncated: an attempt that ends without the lock must leave the
    // holder's process id in place.
    auto file = platform::open_file(lock_path, O_WRONLY | O_CREAT);
    if (!file) {
        return fail(Error(fmt::format("打开锁文件失败: {}", path_text(lock_path)), Error::from_os(file.error())));
    }

    // An open-file-description lock, unlike a classic POSIX record lock, also
    // refuses a second open of the same process.
    const auto locked = platform::lock_description(*file);
    if (!locked) return fail(Error("加锁失败", Error::from_os(locked.error())));
    if (!*locked) return fail(fmt::format("引擎已在运行（锁被占用）: {}", path_text(lock_path)));

    // Written over the start without shortening the file; a failure leaves
    // the lock held all the same.
    (void)platform::write_at(*file, fmt::format("{}\n", ::getpid()), 0);
    return EngineLock(std::move(*file));
}

}  // namespace ferrowin::core
