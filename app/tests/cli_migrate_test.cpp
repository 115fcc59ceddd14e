// `ferrowin migrate` as a user runs it: the real binary with its own environment.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli_process.hpp"

namespace ferrowin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Outcome = CliRun;

// Each test gets its own temporary root, and data_ and config_ both live under it, so the child
// run and the assertions look at the same paths and nothing outside the folder is touched.
class CliMigrate : public ::testing::Test {
protected:
    // Runs the binary with the two variables pointing into the test's folder;
    // this process's own environment stays as it is.
    Outcome run(std::vector<std::string> args) const {
        // Prepends the subcommand so that callers pass only its arguments: run({}) becomes
        // "migrate" and run({"--force"}) becomes "migrate --force".
        args.insert(args.begin(), "migrate");
        // The child's working directory is the temporary root, so any relative path the binary
        // resolves also lands inside it.
        return run_cli(std::move(args),
                       {"FERRO_WIN_DATA_DIR=" + data_.string(), "FERRO_WIN_CONFIG=" + config_.string()}, root_);
    }

    void write_config(std::string_view text) const { write_text(config_, text); }

    TempDir temp_{"cli-migrate"};
    fs::path root_ = temp_.path();
    fs::path data_ = root_ / "data";
    // The file is not created by the fixture: a test that never calls write_config sees a missing
    // config and gets the read error.
    fs::path config_ = root_ / "ferro_win.toml";
};

TEST_F(CliMigrate, ListsTheMigratedTasksAndExitsWithZero) {
    write_config(
        "[[tasks]]\nname = \"相册\"\nwatch = \"/in\"\n"
        "[[tasks]]\nname = \"docs\"\nwatch = \"/in2\"\n");
    // Both tasks are listed in config order, the first one gets a script.lua under
    // data/tasks/<name>, and the config is rewritten to a [general] section alone, with its
    // [[tasks]] entries gone.
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "已迁移 2 个任务:\n  相册\n  docs\n");
    EXPECT_THAT(outcome.err, IsEmpty());
    EXPECT_TRUE(fs::is_regular_file(data_ / "tasks" / "相册" / "script.lua"));
    EXPECT_EQ(read_text(config_), "[general]\nworkers = 2\nnotify_default = true\n");
}

TEST_F(CliMigrate, SkippedTasksExitWithOne) {
    const std::string text =
        "[[tasks]]\nname = \"new\"\nwatch = \"/in\"\n"
        "[[tasks]]\nname = \"old\"\nwatch = \"/in\"\n";
    write_config(text);
    // Creating the "old" task folder in advance makes migrate skip that task instead of
    // overwriting it, and that one skipped task is what turns the exit status into 1.
    fs::create_directories(data_ / "tasks" / "old");
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.out, "已迁移 1 个任务:\n  new\n跳过 1 个任务:\n  old（同名任务目录已存在，不覆盖）\n");
    // Because a task was skipped, the config stays exactly as written and no .bak copy appears,
    // even though "new" was migrated.
    EXPECT_EQ(read_text(config_), text);
    EXPECT_FALSE(fs::exists(root_ / "ferro_win.toml.bak"));
}

TEST_F(CliMigrate, NothingToMigrateExitsWithZero) {
    write_config("[general]\nworkers = 1\n");
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "没有需要迁移的旧版任务\n");
    EXPECT_EQ(read_text(config_), "[general]\nworkers = 1\n");
}

TEST_F(CliMigrate, FailureShowsTheWholeChainAndExitsWithTwo) {
    // No config has been written yet, so status is 2, stdout is empty, and the message chains the
    // migrate, read and path prefixes before the system's own reason.
    const Outcome missing = run({});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.out, IsEmpty());
    EXPECT_THAT(missing.err, StartsWith("迁移失败: 读取配置失败: " + config_.string() + ": "));

    // A task without watch fails to parse; the stderr names the missing key, and the absence of a
    // tasks folder shows nothing was migrated first.
    write_config("[[tasks]]\nname = \"a\"\n");
    const Outcome broken = run({});
    EXPECT_EQ(broken.status, 2);
    EXPECT_THAT(broken.err, StartsWith("迁移失败: 配置解析失败: " + config_.string() + ": "));
    EXPECT_THAT(broken.err, HasSubstr("watch"));
    EXPECT_FALSE(fs::exists(data_ / "tasks"));
}

TEST_F(CliMigrate, HelpAndStrayArguments) {
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("用法: ferrowin migrate\n"));

    write_config("[[tasks]]\nname = \"a\"\nwatch = \"/in\"\n");
    // An unknown flag is refused with 2 before any work is done, even though a valid config is in
    // place.
    const Outcome stray = run({"--force"});
    EXPECT_EQ(stray.status, 2);
    EXPECT_THAT(stray.err, StartsWith("未知参数: --force\n"));
    EXPECT_FALSE(fs::exists(data_ / "tasks"));
}

}  // namespace
}  // namespace ferrowin::test
