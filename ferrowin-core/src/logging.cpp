// STUB until the log writer lands: lines go to standard error.
#include "ferrowin/core/logging.hpp"

#include <cstdio>

namespace ferrowin::core {

std::string_view level_text(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

Status install_logger(const std::filesystem::path&) { return {}; }

void write_log(LogLevel level, std::string_view message) {
    std::fprintf(stderr, "[%s] %.*s\n", level_text(level).data(), static_cast<int>(message.size()), message.data());
}

}  // namespace ferrowin::core
