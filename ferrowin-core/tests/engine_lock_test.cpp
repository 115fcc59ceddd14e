/*
 * Checks the engine's single-instance lock on a data folder. acquire_engine_lock creates the
 * folder and writes the holder's process id into engine.lock. It then refuses any further holder,
 * in this process or another, until that handle is gone. Each test points data_ at its own folder
 * under a fresh temporary root. It then compares the lock file's text and the exact refusal and
 * failure messages.
 */
#include "ferrowin/core/engine_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/engine_test_support.hpp"

namespace ferrowin::core {
namespace {
namespace fs = std::filesystem;

class EngineLockTest : public ::testing::Test {
protected:
    // Reads the lock file under whichever folder the test last put in data_, so data_ must be set
    // first.
    std::string lock_content() const { return test::read_text(data_ / "engine.lock"); }
    // The exact message a refused acquire carries, naming the lock file's full path.
    std::string busy_text() const { return "引擎已在运行（锁被占用）: " + (data_ / "engine.lock").string(); }

    test::TempDir temp_{"engine-lock-test"};
    fs::path root_ = temp_.path();
    fs::path data_;
};

TEST_F(EngineLockTest, CreatesTheDataFolderAndWritesTheProcessId) {
    data_ = root_ / "nested" / "data";
    {
        auto lock = acquire_engine_lock(data_);
        ASSERT_TRUE(lock) << lock.error().full();
        EXPECT_EQ(lock_content(), fmt::format("{}\n", getpid()));
    }
    // A probe leaves its process id behind and the lock free.
    EXPECT_TRUE(acquire_engine_lock(data_));
    EXPECT_EQ(lock_content(), fmt::format("{}\n", getpid()));
}

TEST_F(EngineLockTest, ASecondHandleInTheSameProcessIsRefused) {
    data_ = root_ / "data";
    auto first = acquire_engine_lock(data_);
    ASSERT_TRUE(first);
    // Refused even from the same process while first still holds the lock, with no underlying
    // cause attached.
    const auto second = acquire_engine_lock(data_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), busy_text());
    EXPECT_FALSE(second.error().has_cause());

    // Closing the holder frees it; so does moving another lock over it.
    first = std::move(*acquire_engine_lock(root_ / "other"));
    EXPECT_TRUE(acquire_engine_lock(data_));
}

TEST_F(EngineLockTest, NeverShortensTheFile) {
    data_ = root_ / "data";
    fs::create_directories(data_);
    const std::string earlier = "12345678901234567890\n";
    test::write_text(data_ / "engine.lock", earlier);
    ASSERT_TRUE(acquire_engine_lock(data_));
    const std::string pid = fmt::format("{}\n", getpid());
    // The pid is written from the start without truncating the file. With pid 4321 the file reads
    // "4321\n" followed by "678901234567890\n", the tail of the earlier text.
    EXPECT_EQ(lock_content(), pid + earlier.substr(pid.size()));
}

TEST_F(EngineLockTest, ExcludesAnotherProcessUntilItsHolderEnds) {
    data_ = root_ / "data";
    // held carries the child's outcome to the parent, and release keeps the child, and its lock,
    // alive until the parent has tried.
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = acquire_engine_lock(data_);
        const char ok = lock ? '1' : '0';
        (void)!write(held[1], &ok, 1);
        char go;
        (void)!read(release[0], &go, 1);
        // _exit skips the test framework's exit handlers in the forked copy, and status 0 tells
        // the parent the child held the lock.
        _exit(lock ? 0 : 1);
    }
    char ok = 0;
    ASSERT_EQ(read(held[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    const auto refused = acquire_engine_lock(data_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), busy_text());
    // The refused attempt leaves the holder's pid untouched.
    EXPECT_EQ(lock_content(), fmt::format("{}\n", child));

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(acquire_engine_lock(data_));
    for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
}

TEST_F(EngineLockTest, AHolderInThisProcessExcludesAChildProcess) {
    data_ = root_ / "data";
    auto lock = acquire_engine_lock(data_);
    ASSERT_TRUE(lock);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto attempt = acquire_engine_lock(data_);
        // The verdict travels back only as the exit status.
        _exit(!attempt && attempt.error().message() == busy_text() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lock_content(), fmt::format("{}\n", getpid()));
}

TEST_F(EngineLockTest, ReportsFolderAndOpenFailures) {
    test::write_text(root_ / "file", "x");
    const auto no_folder = acquire_engine_lock(root_ / "file" / "data");
    ASSERT_FALSE(no_folder);
    // A folder that cannot be created, a path under a regular file, fails without a cause and
    // without mentioning the lock.
    EXPECT_FALSE(no_folder.error().has_cause());
    EXPECT_EQ(no_folder.error().message().find("锁"), std::string::npos);

    data_ = root_ / "data";
    fs::create_directories(data_ / "engine.lock");
    const auto no_open = acquire_engine_lock(data_);
    ASSERT_FALSE(no_open);
    // The {:#} form appends the cause, here the system message for EISDIR, since engine.lock is a
    // directory.
    EXPECT_EQ(fmt::format("{:#}", no_open.error()),
              fmt::format("打开锁文件失败: {}: {}", (data_ / "engine.lock").string(),
                          std::system_category().message(EISDIR)));
}

}  // namespace
}  // namespace ferrowin::core
