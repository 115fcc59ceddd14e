// The migration command in-process. The configuration and data folders come
// from the environment, so every test sets both for itself.
#include "commands/migrate_legacy_tasks.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferrowin/testing/files.hpp"

namespace ferrowin::app::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Fixture giving each test its own temporary root. The data folder and the configuration file
// under conf are exported through the environment. The backup path is the default configuration
// name with .toml.bak in place of its extension.
class Migration : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the conf folder is created here, never the data folder, so
        // MissingConfigurationFails can prove that a failed run does not create the data folder.
        fs::create_directories(config_.parent_path());
        ::setenv("FERRO_WIN_DATA_DIR", data_.c_str(), 1);
        ::setenv("FERRO_WIN_CONFIG", config_.c_str(), 1);
    }
    // Both variables are removed so that no later test in the process inherits paths into a
    // temporary root that no longer exists.
    void TearDown() override {
        ::unsetenv("FERRO_WIN_DATA_DIR");
        ::unsetenv("FERRO_WIN_CONFIG");
    }

    void write_config(std::string_view text) const { test::write_text(config_, text); }

    // Lists the whole tree under the root as pairs of strings. Comparing a snapshot from before a
    // run with one from after proves the run wrote nothing anywhere under the root, not only in
    // the files a test names.
    std::vector<std::pair<std::string, std::string>> snapshot() const { return test::tree_snapshot(root_); }

    // Members are initialised in declaration order, so temp_ must stay first: root_ and every path
    // below it are derived from its path.
    test::TempDir temp_{"migrate-legacy"};
    fs::path root_ = temp_.path();
    fs::path data_ = root_ / "data";
    fs::path config_ = root_ / "conf" / "ferro_win.toml";
    fs::path backup_ = root_ / "conf" / "ferro_win.toml.bak";
};

// The first line ends in CRLF and is a comment, and the general table holds non-default values.
// The tests check that the backup keeps these bytes exactly and that the rewritten file loses
// them. The first task uses both a convert action and an organize template. The second is
// disabled.
constexpr std::string_view kTwoTasks =
    "# my old tasks\r\n"
    "[general]\n"
    "workers = 4\n"
    "notify_default = false\n"
    "\n"
    "[[tasks]]\n"
    "name = \"first\"\n"
    "watch = \"/photos/in\"\n"
    "[[tasks.rules]]\n"
    "match = { ext = [\"JPG\"] }\n"
    "actions = [{ type = \"convert\", format = \"webp\", quality = 80 }, { type = \"organize\", into = \"{yyyy}\" }]\n"
    "\n"
    "[[tasks]]\n"
    "name = \"second\"\n"
    "watch = \"/photos/other\"\n"
    "enabled = false\n";

// A configuration with no [[tasks]] array yields a report whose migrated and skipped lists are
// both empty. No file is touched, and neither the tasks folder nor a backup appears.
TEST_F(Migration, NoLegacyTasksWritesNothing) {
    const std::string text = "[general]\nworkers = 3\n";
    write_config(text);
    const auto before = snapshot();
    auto report = migrate_legacy_tasks();
    ASSERT_TRUE(report.has_value()) << fmt::format("{:#}", report.error());
    EXPECT_EQ(*report, MigrationReport{});
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(data_ / "tasks"));
    EXPECT_FALSE(fs::exists(backup_));
}

// A stale backup is already in place, so this also shows that the backup is overwritten rather
// than kept or renamed.
TEST_F(Migration, AllMigratedBacksUpAndRewritesWithTheGeneralTableOnly) {
    write_config(kTwoTasks);
    test::write_text(backup_, "an older backup that is replaced");
    auto report = migrate_legacy_tasks();
    ASSERT_TRUE(report.has_value()) << fmt::format("{:#}", report.error());
    EXPECT_THAT(report->migrated, ElementsAre("first", "second"));
    EXPECT_THAT(report->skipped, IsEmpty());

    EXPECT_EQ(test::read_text(backup_), kTwoTasks);
    // Only the general table survives, written as its two keys in a fixed order with LF endings.
    // The leading comment and the CRLF are dropped.
    EXPECT_EQ(test::read_text(config_), "[general]\nworkers = 4\nnotify_default = false\n");
    for (const char* name : {"first", "second"}) {
        // Every migrated task gets the same three files in a folder named after the task.
        for (const char* file : {"task.toml", "script.lua", "AI_PROMPT.md"}) {
            EXPECT_TRUE(fs::is_regular_file(data_ / "tasks" / name / file)) << name << "/" << file;
        }
    }
    // The organize template {yyyy} becomes Lua that zero-pads the year to four digits. For a year
    // of 987, string.format("%04d", m.date.y) gives "0987".
    EXPECT_THAT(test::read_text(data_ / "tasks" / "first" / "script.lua"),
                HasSubstr("string.format(\"%04d\", m.date.y)"));
    // enabled = false from the legacy task is carried into the new task.toml.
    EXPECT_THAT(test::read_text(data_ / "tasks" / "second" / "task.toml"), HasSubstr("enabled = false"));

    // The file has no legacy tasks any more: a second run is a no-op.
    auto again = migrate_legacy_tasks();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, MigrationReport{});
}

// With no general table, the rewrite still writes one, holding the defaults workers = 2 and
// notify_default = true.
TEST_F(Migration, DefaultsOfAMissingGeneralTableAreWrittenBack) {
    write_config("[[tasks]]\nname = \"only\"\nwatch = \"/in\"\n");
    ASSERT_TRUE(migrate_legacy_tasks().has_value());
    EXPECT_EQ(test::read_text(config_), "[general]\nworkers = 2\nnotify_default = true\n");
}

// A folder for "second" already exists, so that task is skipped. The configuration is rewritten
// and backed up only when every task migrates, so neither happens here.
TEST_F(Migration, ASkipLeavesTheConfigurationAsItWas) {
    write_config(kTwoTasks);
    fs::create_directories(data_ / "tasks" / "second");
    auto report = migrate_legacy_tasks();
    ASSERT_TRUE(report.has_value()) << fmt::format("{:#}", report.error());
    EXPECT_THAT(report->migrated, ElementsAre("first"));
    EXPECT_THAT(report->skipped, ElementsAre("second（同名任务目录已存在，不覆盖）"));
    EXPECT_EQ(test::read_text(config_), kTwoTasks);
    EXPECT_FALSE(fs::exists(backup_));

    // "first" was written on the first run, so its folder now exists too. Rerunning therefore
    // skips both tasks, and the configuration still stays as it was.
    report = migrate_legacy_tasks();
    ASSERT_TRUE(report.has_value());
    EXPECT_THAT(report->migrated, IsEmpty());
    EXPECT_THAT(report->skipped,
                ElementsAre("first（同名任务目录已存在，不覆盖）", "second（同名任务目录已存在，不覆盖）"));
    EXPECT_EQ(test::read_text(config_), kTwoTasks);
    EXPECT_FALSE(fs::exists(backup_));
}

// The three tasks fail for different reasons: the uppercase {YYYY} template has no mapping, and
// the name holds a slash. Skip reasons follow configuration order. No folder is made for a failed
// task, not even the "a" parent that "a/b" would imply.
TEST_F(Migration, FailedTasksAreSkippedWithTheirReasonsAndLeaveNoFolder) {
    const std::string text =
        "[[tasks]]\nname = \"bad template\"\nwatch = \"/in\"\n"
        "[[tasks.rules]]\nactions = [{ type = \"organize\", into = \"{YYYY}\" }]\n"
        "[[tasks]]\nname = \"a/b\"\nwatch = \"/in\"\n"
        "[[tasks]]\nname = \"fine\"\nwatch = \"/in\"\n";
    write_config(text);
    auto report = migrate_legacy_tasks();
    ASSERT_TRUE(report.has_value()) << fmt::format("{:#}", report.error());
    EXPECT_THAT(report->migrated, ElementsAre("fine"));
    EXPECT_THAT(report->skipped, ElementsAre("bad template（模板变量 {YYYY} 无法映射到脚本，请手工改写 into 后重试）",
                                             "a/b（任务名含非法字符 \"/\": a/b）"));
    EXPECT_FALSE(fs::exists(data_ / "tasks" / "bad template"));
    EXPECT_FALSE(fs::exists(data_ / "tasks" / "a"));
    EXPECT_EQ(test::read_text(config_), text);
    EXPECT_FALSE(fs::exists(backup_));
}

// With no configuration file, the error is a read failure naming the path and carrying a cause.
// The data folder is never created.
TEST_F(Migration, MissingConfigurationFails) {
    auto report = migrate_legacy_tasks();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), "读取配置失败: " + config_.string());
    EXPECT_TRUE(report.error().has_cause());
    EXPECT_FALSE(fs::exists(data_));
}

TEST_F(Migration, ConfigurationThatIsNotUtf8Fails) {
    // Bytes that are not valid UTF-8 inside a TOML comment still fail at reading, with the same
    // message as a missing file, so the text is checked before any parsing.
    write_config("[general]\n# \xff\xfe\n");
    auto report = migrate_legacy_tasks();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), "读取配置失败: " + config_.string());
}

TEST_F(Migration, BrokenConfigurationFailsAndChangesNothing) {
    // The three texts are a malformed table header, a second task without watch, and an action
    // type in the wrong case. All three must be rejected before any task folder is written.
    const std::string_view broken[] = {
        "[[tasks]\nname = 1",
        "[[tasks]]\nname = \"a\"\nwatch = \"/in\"\n[[tasks]]\nname = \"b\"\n",
        "[[tasks]]\nname = \"a\"\nwatch = \"/in\"\n[[tasks.rules]]\nactions = [{ type = \"Convert\" }]\n",
    };
    for (std::string_view text : broken) {
        // Each pass overwrites the same configuration file, and a fresh snapshot is taken after
        // the write, so each case is judged on its own.
        write_config(text);
        const auto before = snapshot();
        auto report = migrate_legacy_tasks();
        ASSERT_FALSE(report.has_value()) << text;
        EXPECT_EQ(report.error().message(), "配置解析失败: " + config_.string()) << text;
        EXPECT_TRUE(report.error().has_cause()) << text;
        EXPECT_EQ(snapshot(), before) << text;
    }
}

TEST_F(Migration, TasksFolderThatCannotBeMadeFails) {
    write_config("[[tasks]]\nname = \"a\"\nwatch = \"/in\"\n");
    fs::create_directories(data_);
    // A regular file at data/tasks blocks creating the folder. The error names that path, and the
    // configuration keeps its text.
    test::write_text(data_ / "tasks", "in the way");
    auto report = migrate_legacy_tasks();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), "创建任务目录失败: " + (data_ / "tasks").string());
    EXPECT_TRUE(report.error().has_cause());
    EXPECT_EQ(test::read_text(config_), "[[tasks]]\nname = \"a\"\nwatch = \"/in\"\n");
}

TEST_F(Migration, FailedBackupKeepsTheConfiguration) {
    const std::string text = "[[tasks]]\nname = \"a\"\nwatch = \"/in\"\n";
    write_config(text);
    // Task folders are written before the backup is attempted, so a failed backup leaves the new
    // task folder behind while the configuration keeps its legacy text.
    fs::create_directories(backup_);  // a folder where the backup should go
    auto report = migrate_legacy_tasks();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message(), "备份配置失败: " + backup_.string());
    EXPECT_TRUE(report.error().has_cause());
    EXPECT_EQ(test::read_text(config_), text);
    // The task folder made before the failure stays.
    EXPECT_TRUE(fs::is_directory(data_ / "tasks" / "a"));
}

TEST_F(Migration, BackupReplacesTheWholeExtension) {
    // SetUp already exported the old path, so after reassigning config_ the variable has to be set
    // again.
    config_ = root_ / "conf" / "settings.conf";
    ::setenv("FERRO_WIN_CONFIG", config_.c_str(), 1);
    write_config("[[tasks]]\nname = \"a\"\nwatch = \"/in\"\n");
    ASSERT_TRUE(migrate_legacy_tasks().has_value());
    // The whole extension is replaced: settings.conf is backed up as settings.toml.bak, not as
    // settings.conf.bak.
    EXPECT_EQ(test::read_text(root_ / "conf" / "settings.toml.bak"), "[[tasks]]\nname = \"a\"\nwatch = \"/in\"\n");
}

// With FERRO_WIN_CONFIG unset, the configuration is read as ferro_win.toml inside the data folder,
// and its backup is written beside it.
TEST_F(Migration, WithoutTheVariableTheDataFoldersConfigurationIsUsed) {
    ::unsetenv("FERRO_WIN_CONFIG");
    fs::create_directories(data_);
    test::write_text(data_ / "ferro_win.toml", "[[tasks]]\nname = \"here\"\nwatch = \"/in\"\n");
    auto report = migrate_legacy_tasks();
    ASSERT_TRUE(report.has_value()) << fmt::format("{:#}", report.error());
    EXPECT_THAT(report->migrated, ElementsAre("here"));
    EXPECT_EQ(test::read_text(data_ / "ferro_win.toml.bak"), "[[tasks]]\nname = \"here\"\nwatch = \"/in\"\n");
    EXPECT_THAT(test::read_text(data_ / "ferro_win.toml"), StartsWith("[general]\n"));
}

}  // namespace
}  // namespace ferrowin::app::commands
