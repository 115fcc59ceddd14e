#include "ferrowin/core/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "logging/utc_time.hpp"
#include "platform/file_system.hpp"

namespace ferrowin::core {
namespace {

// Beyond this size the file is moved aside before the next line; a file of
// exactly this size is kept.
constexpr off_t kRotateAbove = 5 * 1024 * 1024;

struct Logger {
    std::filesystem::path path;
    std::filesystem::path rotated_path;
    std::mutex file_lock;
    platform::File file;  // none while no file is held (a reopen after a rotation failed)
};

// Installed once, never removed: readers need no lock, and a Logger outlives
// every thread that may still be writing at process exit.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_echo{false};

// O_APPEND makes every write land at the current end, also when another
// process appends to the same file.
platform::SysResult<platform::File> open_log_file(const std::filesystem::path& path) {
    return platform::open_file(path, O_WRONLY | O_APPEND | O_CREAT);
}

void rotate_if_large(Logger& logger) {
    struct stat info {};
    if (::stat(logger.path.c_str(), &info) != 0) return;
    if (info.st_size <= kRotateAbove) return;
    (void)platform::unlink_file(logger.rotated_path);
    (void)platform::rename_replace(logger.path, logger.rotated_path);
    auto fresh = open_log_file(logger.path);
    logger.file = fresh ? std::move(*fresh) : platform::File();
}

}  // namespace

std::string_view level_text(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

void echo_log_to_stderr(bool enabled) { g_echo.store(enabled, std::memory_order_relaxed); }

Status install_logger(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / "ferro_win.log";
    // The open happens even when a logger is installed already, so a later
    // engine start still fails when the file cannot be opened right now.
    auto file = open_log_file(path);
    if (!file) return fail(Error::from_os(file.error()));

    auto* logger = new Logger;
    logger->path = path;
    logger->rotated_path = std::filesystem::path(path).replace_extension("log.1");
    logger->file = std::move(*file);
    Logger* expected = nullptr;
    if (!g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) delete logger;
    return {};
}

void write_log(LogLevel level, std::string_view message) {
    // The clock is read before the lock, so lines of different threads may
    // stand slightly out of timestamp order.
    const std::string line = fmt::format("[{}] [{}] {}\n", format_timestamp(utc_now()), level_text(level), message);

    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) {
        (void)std::fwrite(line.data(), 1, line.size(), stderr);  // nobody could be told of a failure
        return;
    }
    const std::lock_guard guard(logger->file_lock);
    rotate_if_large(*logger);
    if (logger->file) (void)platform::write_all(logger->file, line);
    if (g_echo.load(std::memory_order_relaxed)) std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace ferrowin::core
