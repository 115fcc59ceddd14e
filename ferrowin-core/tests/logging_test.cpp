/*
 * Tests for the process-wide logger: line format, standard-error fallback before installation,
 * appending, install failures, repeated installs, size-based rotation into a ".1" file and whole
 * lines under concurrent writers. Cases that install a logger do so inside run_in_child and signal
 * child-only failures through distinct exit codes. The parent then reads the files left in the
 * fixture's temporary directory. parse_line checks the timestamp shape and level tag so assertions
 * compare only level and message.
 */
#include "ferrowin/core/logging.hpp"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ferrowin/testing/child_process.hpp"
#include "ferrowin/testing/files.hpp"
#include "ferrowin/testing/text.hpp"

namespace fs = std::filesystem;
using namespace ferrowin::core;

namespace {

// 5 × 1024 × 1024 bytes; the rotation cases sit at this size and one byte to either side of it.
constexpr std::uintmax_t kLimit = 5'242'880;

class LoggingTest : public ::testing::Test {
protected:
    fs::path log_path() const { return dir_ / "ferro_win.log"; }
    fs::path rotated_path() const { return dir_ / "ferro_win.log.1"; }

    // Must stay above dir_: members initialize in declaration order, and dir_ reads temp_.path()
    // during its own initialization.
    ferrowin::test::TempDir temp_{"ferrowin-logging"};
    fs::path dir_ = temp_.path();
};

// The logger is installed once per process and never removed, so every case
// that installs one runs in a child process of its own (run_in_child). The
// child's exit code reports failures of steps that only the child can see.
using ferrowin::test::lines_of;
using ferrowin::test::read_text;
using ferrowin::test::run_in_child;

// Writes exactly size bytes in 64 KiB blocks and trims the last one; kLimit + 1 gives 80 full
// blocks (80 × 65,536 = 5,242,880) and then one more byte.
void make_file_of_size(const fs::path& path, std::uintmax_t size, char fill) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(64 * 1024, fill);
    for (std::uintmax_t left = size; left > 0;) {
        const auto n = std::min<std::uintmax_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

struct ParsedLine {
    std::string level;
    std::string message;
};

// "[YYYY-MM-DD hh:mm:ss] [LEVEL] message", checked character by character.
std::optional<ParsedLine> parse_line(std::string_view line) {
    // A '0' stands for any decimal digit and every other character must match exactly, so
    // "[2024-01-02 03:04:05] [" passes and a letter in a digit slot fails.
    constexpr std::string_view kShape = "[0000-00-00 00:00:00] [";
    if (line.size() < kShape.size()) return std::nullopt;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        // The cast keeps std::isdigit defined for bytes at or above 0x80, which the UTF-8 messages
        // contain.
        const bool ok =
            kShape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
        if (!ok) return std::nullopt;
    }
    line.remove_prefix(kShape.size());
    // Only these three tags are accepted, each followed by "] "; the rest of the line is the
    // message, possibly empty.
    for (std::string_view level : {"INFO", "WARN", "ERROR"}) {
        const std::string head = std::string(level) + "] ";
        if (line.starts_with(head)) return ParsedLine{std::string(level), std::string(line.substr(head.size()))};
    }
    return std::nullopt;
}

TEST_F(LoggingTest, LevelTexts) {
    EXPECT_EQ(level_text(LogLevel::Info), "INFO");
    EXPECT_EQ(level_text(LogLevel::Warn), "WARN");
    EXPECT_EQ(level_text(LogLevel::Error), "ERROR");
}

// Nothing is installed in the test process itself, so this case needs no child and can capture
// standard error directly.
TEST_F(LoggingTest, BeforeInstallationLinesGoToStandardErrorAndNoFileIsCreated) {
    ::testing::internal::CaptureStderr();
    write_log(LogLevel::Warn, "尚未安装");
    const std::string captured = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(captured.ends_with("\n")) << captured;
    const auto parsed = parse_line(std::string_view(captured).substr(0, captured.size() - 1));
    ASSERT_TRUE(parsed) << captured;
    EXPECT_EQ(parsed->level, "WARN");
    EXPECT_EQ(parsed->message, "尚未安装");
    EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(LoggingTest, InstalledLoggerAppendsLinesInTheLineFormat) {
    {
        std::ofstream existing(log_path(), std::ios::binary);
        existing << "older line\n";
    }
    const int code = run_in_child([&] {
        if (!install_logger(dir_)) return 1;
        write_log(LogLevel::Info, "退出信号，引擎停止");
        // The newline splits this into two physical lines, the second without a prefix, and the
        // braces must come through literally, so four lines are expected in all.
        write_log(LogLevel::Error, "two\nlines {}");
        return 0;
    });
    ASSERT_EQ(code, 0);
    const auto lines = lines_of(read_text(log_path()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "older line");  // appended, never truncated
    auto parsed = parse_line(lines[1]);
    ASSERT_TRUE(parsed) << lines[1];
    EXPECT_EQ(parsed->level, "INFO");
    EXPECT_EQ(parsed->message, "退出信号，引擎停止");
    parsed = parse_line(lines[2]);
    ASSERT_TRUE(parsed) << lines[2];
    EXPECT_EQ(parsed->level, "ERROR");
    EXPECT_EQ(parsed->message, "two");
    EXPECT_EQ(lines[3], "lines {}");  // the message is written unchanged
    EXPECT_EQ(read_text(log_path()).back(), '\n');
}

TEST_F(LoggingTest, InstallFailsWithTheSystemErrorWhenTheFileCannotBeOpened) {
    const int code = run_in_child([&] {
        // The parent folder does not exist, so the open fails with ENOENT; return value 4 would
        // mean a log file appeared anyway.
        auto result = install_logger(dir_ / "missing" / "folder");
        if (result) return 1;
        if (result.error().has_cause()) return 2;
        if (result.error().message() != std::system_category().message(ENOENT)) return 3;
        // Nothing was installed: lines still go to standard error.
        write_log(LogLevel::Info, "x");
        return fs::exists(log_path()) ? 4 : 0;
    });
    EXPECT_EQ(code, 0);
}

// The first install stays in effect: later installs still open and create their own file, or fail
// to, but only the first file receives the line.
TEST_F(LoggingTest, SecondInstallOpensItsFileButKeepsTheFirstLogger) {
    const fs::path first = dir_ / "first";
    const fs::path second = dir_ / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    const int code = run_in_child([&] {
        if (!install_logger(first)) return 1;
        if (!install_logger(second)) return 2;
        if (install_logger(dir_ / "missing")) return 3;  // the open still happens and fails
        write_log(LogLevel::Info, "after three installs");
        return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(lines_of(read_text(first / "ferro_win.log")).size(), 1u);
    ASSERT_TRUE(fs::exists(second / "ferro_win.log"));
    EXPECT_EQ(fs::file_size(second / "ferro_win.log"), 0u);
}

struct RotationCase {
    std::uintmax_t start_size;
    bool rotates;
};

class LogRotationTest : public LoggingTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotationTest, RotatesOnlyBeyondTheLimit) {
    const auto [start_size, rotates] = GetParam();
    make_file_of_size(log_path(), start_size, 'a');
    {
        std::ofstream old(rotated_path(), std::ios::binary);
        old << "previous rotation\n";
    }
    const int code = run_in_child([&] {
        if (!install_logger(dir_)) return 1;
        write_log(LogLevel::Info, "next line");
        return 0;
    });
    ASSERT_EQ(code, 0);
    const std::string current = read_text(log_path());
    if (rotates) {
        EXPECT_EQ(fs::file_size(rotated_path()), start_size);  // the old file replaced the previous rotation
        ASSERT_EQ(lines_of(current).size(), 1u);
        EXPECT_TRUE(current.ends_with("] [INFO] next line\n"));
    } else {
        EXPECT_EQ(read_text(rotated_path()), "previous rotation\n");
        EXPECT_GT(current.size(), start_size);
        EXPECT_TRUE(current.ends_with("] [INFO] next line\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogRotationTest,
                         ::testing::Values(RotationCase{kLimit, false}, RotationCase{kLimit + 1, true},
                                           RotationCase{kLimit - 1, false}));

// The first line is appended at exactly kLimit and pushes the file past it; the check before the
// second line then moves the whole file, ending with "first", to the ".1" name.
TEST_F(LoggingTest, ExactLimitRotatesOneLineLater) {
    make_file_of_size(log_path(), kLimit, 'a');
    const int code = run_in_child([&] {
        if (!install_logger(dir_)) return 1;
        write_log(LogLevel::Info, "first");   // file now beyond the limit
        write_log(LogLevel::Info, "second");  // moves it aside first
        return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(read_text(rotated_path()).ends_with("] [INFO] first\n"));
    const auto lines = lines_of(read_text(log_path()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] [INFO] second"));
}

// Lines of different lengths per thread, so that a torn write shows.
std::string expected_padding(int thread) {
    return std::string(static_cast<std::size_t>(50 + thread * 37), static_cast<char>('a' + thread));
}

// 8 × 2,000 = 16,000 lines, each of which must parse, carry its thread's exact padding and follow
// its thread's numbering.
TEST_F(LoggingTest, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2'000;
    const int code = run_in_child([&] {
        if (!install_logger(dir_)) return 1;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                const std::string padding = expected_padding(t);
                for (int i = 0; i < kLines; ++i) write_log(LogLevel::Warn, fmt::format("t{} n{} {}", t, i, padding));
            });
        }
        for (auto& thread : threads) thread.join();
        return 0;
    });
    ASSERT_EQ(code, 0);
    const auto lines = lines_of(read_text(log_path()));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::set<std::pair<int, int>> seen;
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        const auto parsed = parse_line(line);
        ASSERT_TRUE(parsed) << line;
        EXPECT_EQ(parsed->level, "WARN");
        int t = -1;
        int n = -1;
        char padding[400] = {};
        ASSERT_EQ(std::sscanf(parsed->message.c_str(), "t%d n%d %399s", &t, &n, padding), 3) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Rebuilding the whole message catches padding cut short or spliced from another thread,
        // which the %s scan alone would accept.
        EXPECT_EQ(parsed->message, fmt::format("t{} n{} {}", t, n, expected_padding(t)));
        EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++);  // each thread's lines stay in its order
        seen.emplace(t, n);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
