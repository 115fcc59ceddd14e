// The process-wide log: standard error until an engine installs the log file,
// then `ferro_win.log` in the data folder, moved aside beyond 5 MiB.
#pragma once

#include <filesystem>
#include <string_view>

#include "ferrowin/error.hpp"

namespace ferrowin::core {

enum class LogLevel { Info, Warn, Error };

// "INFO", "WARN" or "ERROR".
std::string_view level_text(LogLevel level);

// Opens (appending, creating) the data folder's log file and installs it once
// per process; later calls still open the file but keep the first logger.
Status install_logger(const std::filesystem::path& data_dir);

// Also writes every line of the log file to standard error (a terminal that
// watches the engine); off by default.
void echo_log_to_stderr(bool enabled);

// Writes one line "[YYYY-MM-DD hh:mm:ss] [LEVEL] message" (UTC). Never fails.
void write_log(LogLevel level, std::string_view message);

}  // namespace ferrowin::core
