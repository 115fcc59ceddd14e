// `ferrowin task validate` as a child process on a temporary data folder.
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../ferrowin-core/tests/support/engine_test_support.hpp"
#include "support/cli_process.hpp"

namespace ferrowin::test {
namespace {

// Each test gets a temporary root whose data folder is passed through FERRO_WIN_DATA_DIR; a task
// is a folder data/tasks/<name> that holds script.lua.
class CliTask : public testing::Test {
protected:
    using Run = CliRun;

    Run run(std::vector<std::string> args) {
        return run_cli(std::move(args), {"FERRO_WIN_DATA_DIR=" + data_.string()}, root_.path());
    }

    void write_script(const std::string& task, std::string_view text) {
        // Puts the script exactly where validate looks for a task with this name, e.g. "bad" gives
        // data/tasks/bad/script.lua.
        write_text(data_ / "tasks" / task / "script.lua", text);
    }

    TempDir root_{"ferrowin-cli-task"};
    fs::path data_ = root_.path() / "data";
};

TEST_F(CliTask, PrintsOkForAGoodScript) {
    write_script("相册", kSaveScript);
    const Run result = run({"task", "validate", "相册"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ok\n");
}

TEST_F(CliTask, PrintsTheCompileErrorWithItsLineNumber) {
    write_script("bad", "function on_file(file)\n  return {\nend\n");
    const Run result = run({"task", "validate", "bad"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(":3:"), std::string::npos) << result.err;
}

TEST_F(CliTask, RejectsAScriptWithoutOnFile) {
    // The script compiles but defines no on_file, so validation still fails with status 1 and the
    // message names the missing function.
    write_script("none", "local x = 1\n");
    const Run result = run({"task", "validate", "none"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("on_file"), std::string::npos) << result.err;
}

TEST_F(CliTask, ReportsAMissingTaskOrScript) {
    // A name with no folder and a folder without script.lua give different messages, and the
    // second one carries the full path of the script it tried to read.
    Run result = run({"task", "validate", "ghost"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("任务不存在: ghost"), std::string::npos) << result.err;

    fs::create_directories(data_ / "tasks" / "empty");
    result = run({"task", "validate", "empty"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("读取 script.lua 失败: " + (data_ / "tasks/empty/script.lua").string()),
              std::string::npos)
        << result.err;
}

// Work hidden in library calls is bounded like Lua code: each of these would
// keep the command busy for hours.
TEST_F(CliTask, EndsLibraryWorkWithTheTimeout) {
    // Each entry spends its time inside a library call, pattern backtracking or a table.sort over
    // a table whose __len claims 2^31 - 2 entries, not in a Lua loop, so each run shows the
    // instruction budget still ends it.
    const std::vector<std::string_view> scripts = {
        "string.find(string.rep('a', 40), 'a*a*a*a*a*a*a*a*b')",
        "('a'):rep(1e5):find('.-.-.-.-.-.-b')",
        "for m in ('a'):rep(1e5):gmatch('.-.-.-b') do end",
        "string.gsub(('a'):rep(1e5), '(.-)(.-)b', '%2')",
        "table.sort(setmetatable({}, { __len = function() return 2^31 - 2 end, __index = rawlen,\n"
        "  __newindex = rawequal }), rawequal)",
    };
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        // Names bomb0, bomb1 and so on keep each script in its own task folder within the one data
        // folder.
        const std::string task = fmt::format("bomb{}", i);
        write_script(task, fmt::format("{}\nfunction on_file() end\n", scripts[i]));
        const Run result = run({"task", "validate", task});
        // The status is optional and dereferenced on the next line, so an empty value stops this
        // case before that dereference.
        ASSERT_TRUE(result.status.has_value()) << scripts[i];
        EXPECT_EQ(*result.status, 1) << scripts[i];
        EXPECT_NE(result.err.find("脚本执行超时（指令数超限）"), std::string::npos) << scripts[i] << ": " << result.err;
    }
}

TEST_F(CliTask, ANameCannotLeaveTheTasksFolder) {
    // A valid script sits directly in the data folder, one level above tasks, so a name such as
    // ".." that escaped the tasks folder would find a script; status 1 with the invalid-name
    // message shows the name check refuses it first.
    write_text(data_ / "script.lua", kSaveScript);
    for (const char* name : {"..", "../tasks", "a/b", ""}) {
        const Run result = run({"task", "validate", name});
        EXPECT_EQ(result.status, 1) << name;
        EXPECT_NE(result.err.find("任务名无效"), std::string::npos) << name << ": " << result.err;
    }
}

TEST_F(CliTask, ExplainsItselfWithHelp) {
    // Help for the subcommand and for validate both print the usage line with status 0; an unknown
    // subcommand gets 2, unlike failed validation, which gets 1.
    for (const auto& args : {std::vector<std::string>{"task", "--help"}, {"task", "validate", "--help"}}) {
        const Run result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("ferrowin task validate <任务名>"), std::string::npos);
    }
    EXPECT_EQ(run({"task", "frobnicate"}).status, 2);
}

}  // namespace
}  // namespace ferrowin::test
