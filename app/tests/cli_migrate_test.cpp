// `ferrowin migrate` as a user runs it: the real binary with its own environment.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class CliMigrate : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / fmt::format("cli-migrate-{}-{}", ::getpid(), counter_++);
        fs::remove_all(root_);
        fs::create_directories(root_);
        data_ = root_ / "data";
        config_ = root_ / "ferro_win.toml";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the binary with the two variables pointing into the test's folder;
    // this process's own environment stays as it is.
    Outcome run(std::vector<std::string> args) const {
        std::vector<std::string> env_texts;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "FERRO_WIN_", 10) != 0) env_texts.emplace_back(*entry);
        }
        env_texts.push_back("FERRO_WIN_DATA_DIR=" + data_.string());
        env_texts.push_back("FERRO_WIN_CONFIG=" + config_.string());
        std::vector<char*> envp;
        for (auto& text : env_texts) envp.push_back(text.data());
        envp.push_back(nullptr);

        args.insert(args.begin(), {FERROWIN_CLI, "migrate"});
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        const fs::path out = root_ / "stdout.txt";
        const fs::path err = root_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, FERROWIN_CLI, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        Outcome outcome;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << FERROWIN_CLI << ": " << std::strerror(spawned);
            return outcome;
        }
        int wait_status = 0;
        while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        outcome.out = read(out);
        outcome.err = read(err);
        fs::remove(out);
        fs::remove(err);
        return outcome;
    }

    void write_config(std::string_view text) const { std::ofstream(config_, std::ios::binary) << text; }

    fs::path root_, data_, config_;
    static inline int counter_ = 0;
};

TEST_F(CliMigrate, ListsTheMigratedTasksAndExitsWithZero) {
    write_config(
        "[[tasks]]\nname = \"相册\"\nwatch = \"/in\"\n"
        "[[tasks]]\nname = \"docs\"\nwatch = \"/in2\"\n");
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "已迁移 2 个任务:\n  相册\n  docs\n");
    EXPECT_THAT(outcome.err, IsEmpty());
    EXPECT_TRUE(fs::is_regular_file(data_ / "tasks" / "相册" / "script.lua"));
    EXPECT_EQ(read(config_), "[general]\nworkers = 2\nnotify_default = true\n");
}

TEST_F(CliMigrate, SkippedTasksExitWithOne) {
    const std::string text =
        "[[tasks]]\nname = \"new\"\nwatch = \"/in\"\n"
        "[[tasks]]\nname = \"old\"\nwatch = \"/in\"\n";
    write_config(text);
    fs::create_directories(data_ / "tasks" / "old");
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.out, "已迁移 1 个任务:\n  new\n跳过 1 个任务:\n  old（同名任务目录已存在，不覆盖）\n");
    EXPECT_EQ(read(config_), text);
    EXPECT_FALSE(fs::exists(root_ / "ferro_win.toml.bak"));
}

TEST_F(CliMigrate, NothingToMigrateExitsWithZero) {
    write_config("[general]\nworkers = 1\n");
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "没有需要迁移的旧版任务\n");
    EXPECT_EQ(read(config_), "[general]\nworkers = 1\n");
}

TEST_F(CliMigrate, FailureShowsTheWholeChainAndExitsWithTwo) {
    const Outcome missing = run({});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.out, IsEmpty());
    EXPECT_THAT(missing.err, StartsWith("迁移失败: 读取配置失败: " + config_.string() + ": "));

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
    const Outcome stray = run({"--force"});
    EXPECT_EQ(stray.status, 2);
    EXPECT_THAT(stray.err, StartsWith("未知参数: --force\n"));
    EXPECT_FALSE(fs::exists(data_ / "tasks"));
}

}  // namespace
