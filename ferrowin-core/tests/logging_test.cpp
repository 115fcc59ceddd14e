#include "ferrowin/core/logging.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace ferrowin::core;

namespace {

constexpr std::uintmax_t kLimit = 5'242'880;

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("ferrowin_logging_{}_{}", ::getpid(), counter_++);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path log_path() const { return dir_ / "ferro_win.log"; }
    fs::path rotated_path() const { return dir_ / "ferro_win.log.1"; }

    fs::path dir_;
    static inline int counter_ = 0;
};

// The logger is installed once per process and never removed, so every case
// that installs one runs in a child process of its own. The child's exit code
// reports failures of steps that only the child can see.
int run_in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void make_file_of_size(const fs::path& path, std::uintmax_t size, char fill) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(64 * 1024, fill);
    for (std::uintmax_t left = size; left > 0;) {
        const auto n = std::min<std::uintmax_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

const std::regex kLinePattern(R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\] \[(INFO|WARN|ERROR)\] (.*))");

TEST_F(LoggingTest, LevelTexts) {
    EXPECT_EQ(level_text(LogLevel::Info), "INFO");
    EXPECT_EQ(level_text(LogLevel::Warn), "WARN");
    EXPECT_EQ(level_text(LogLevel::Error), "ERROR");
}

TEST_F(LoggingTest, BeforeInstallationLinesGoToStandardErrorAndNoFileIsCreated) {
    ::testing::internal::CaptureStderr();
    write_log(LogLevel::Warn, "尚未安装");
    const std::string captured = ::testing::internal::GetCapturedStderr();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(captured, match, std::regex(R"(\[[0-9: -]{19}\] \[WARN\] 尚未安装\n)"))) << captured;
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
        write_log(LogLevel::Error, "two\nlines {}");
        return 0;
    });
    ASSERT_EQ(code, 0);
    const auto lines = lines_of(read_file(log_path()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "older line");  // appended, never truncated
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[1], match, kLinePattern)) << lines[1];
    EXPECT_EQ(match[7], "INFO");
    EXPECT_EQ(match[8], "退出信号，引擎停止");
    ASSERT_TRUE(std::regex_match(lines[2], match, kLinePattern)) << lines[2];
    EXPECT_EQ(match[7], "ERROR");
    EXPECT_EQ(match[8], "two");
    EXPECT_EQ(lines[3], "lines {}");  // the message is written unchanged
    EXPECT_EQ(read_file(log_path()).back(), '\n');
}

TEST_F(LoggingTest, InstallFailsWithTheSystemErrorWhenTheFileCannotBeOpened) {
    const int code = run_in_child([&] {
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
    EXPECT_EQ(lines_of(read_file(first / "ferro_win.log")).size(), 1u);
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
    const std::string current = read_file(log_path());
    if (rotates) {
        EXPECT_EQ(fs::file_size(rotated_path()), start_size);  // the old file replaced the previous rotation
        ASSERT_EQ(lines_of(current).size(), 1u);
        EXPECT_TRUE(current.ends_with("] [INFO] next line\n"));
    } else {
        EXPECT_EQ(read_file(rotated_path()), "previous rotation\n");
        EXPECT_GT(current.size(), start_size);
        EXPECT_TRUE(current.ends_with("] [INFO] next line\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogRotationTest,
                         ::testing::Values(RotationCase{kLimit, false}, RotationCase{kLimit + 1, true},
                                           RotationCase{kLimit - 1, false}));

TEST_F(LoggingTest, ExactLimitRotatesOneLineLater) {
    make_file_of_size(log_path(), kLimit, 'a');
    const int code = run_in_child([&] {
        if (!install_logger(dir_)) return 1;
        write_log(LogLevel::Info, "first");   // file now beyond the limit
        write_log(LogLevel::Info, "second");  // moves it aside first
        return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(read_file(rotated_path()).ends_with("] [INFO] first\n"));
    const auto lines = lines_of(read_file(log_path()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] [INFO] second"));
}

TEST_F(LoggingTest, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 2'000;
    const int code = run_in_child([&] {
        if (!install_logger(dir_)) return 1;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                const std::string padding(static_cast<std::size_t>(50 + t * 37), static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) write_log(LogLevel::Warn, fmt::format("t{} n{} {}", t, i, padding));
            });
        }
        for (auto& thread : threads) thread.join();
        return 0;
    });
    ASSERT_EQ(code, 0);
    const auto lines = lines_of(read_file(log_path()));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex message(R"(t(\d) n(\d+) ([a-h]+))");
    std::set<std::pair<int, int>> seen;
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        std::smatch whole;
        ASSERT_TRUE(std::regex_match(line, whole, kLinePattern)) << line;
        const std::string text = whole[8];
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(text, parts, message)) << line;
        const int t = std::stoi(parts[1]);
        const int n = std::stoi(parts[2]);
        EXPECT_EQ(parts[3].str(), std::string(static_cast<std::size_t>(50 + t * 37), static_cast<char>('a' + t)));
        EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++);  // each thread's lines stay in its order
        seen.emplace(t, n);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
