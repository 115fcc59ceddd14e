// The process-wide log writer, installed once per test executable into a
// temporary data folder, and the lines written to it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ferrowin/core/logging.hpp"
#include "ferrowin/testing/files.hpp"
#include "ferrowin/testing/text.hpp"

namespace ferrowin::test {

inline fs::path installed_log_file() {
    static const TempDir dir("ferrowin-test-log");
    [[maybe_unused]] static const bool installed = [] {
        EXPECT_TRUE(core::install_logger(dir.path()));
        return true;
    }();
    return dir.path() / "ferro_win.log";
}

inline std::string installed_log_text() { return read_text(installed_log_file()); }

// The log lines from byte `offset` on, without their timestamps.
inline std::vector<std::string> log_lines_since(std::size_t offset) {
    std::vector<std::string> lines = lines_of(installed_log_text().substr(offset));
    for (std::string& line : lines) {
        const auto level = line.find("] [");
        if (level != std::string::npos) line = line.substr(level + 2);
    }
    return lines;
}

inline std::size_t log_size() { return installed_log_text().size(); }

}  // namespace ferrowin::test
