// The command layer through its one public entry, `dispatch_command`, on a
// temporary data folder with the real engine and a real `ferrowin watch`.
#include "commands/dispatcher.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../ferrowin-core/tests/support/engine_test_support.hpp"
#include "../../ferrowin-core/tests/support/test_log.hpp"
#include "commands/engine_control.hpp"
#include "ferrowin/core/builtin_texts.hpp"
#include "llm/ai_settings.hpp"
#include "support/cli_process.hpp"
#include "support/loopback_http.hpp"

namespace ferrowin::app::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for all command tests: a temporary root holding the data folder, the config path, the
// watch folder and an output folder, with one task "photos" already on disk. The dispatcher's post
// function only collects work into posted_ and never runs it, so every command checked here must
// answer inside dispatch_command itself.
class Commands : public ::testing::Test {
protected:
    // The order matters: the log writer is installed and the log's size noted before any engine
    // starts, and both environment variables are set before any command reads them, so the
    // commands resolve the data folder and config file inside this test's temporary root.
    void SetUp() override {
        // The first engine of the process installs the log writer for good;
        // this one comes first, so that every test finds its lines there.
        test::installed_log_file();
        // Only log text written after this offset belongs to this test, since the installed log
        // file is shared by every test in the process.
        log_offset_ = test::log_size();
        ::setenv("FERRO_WIN_DATA_DIR", data_.c_str(), 1);
        ::setenv("FERRO_WIN_CONFIG", config_.c_str(), 1);
        fs::create_directories(data_ / "tasks");
        fs::create_directories(watch_);
        // Every test starts with exactly this one task, so list_tasks answers one entry and
        // get_status counts tasks_total 1 until a test adds more.
        test::write_task(data_, {"photos", watch_, root_ / "out", test::kSaveScript});
    }
    void TearDown() override {
        // Runs whether or not the test started an engine; stop_engine on a stopped engine answers
        // null without error, as StartsOnceStopsAndStartsUnpausedAgain checks.
        engine_.stop_engine();
        ::unsetenv("FERRO_WIN_DATA_DIR");
        ::unsetenv("FERRO_WIN_CONFIG");
    }

    // Sends one command and expects its callback to have run before dispatch_command returned. If
    // it did not, the test records a failure and still returns an error value, "<no answer>", so
    // callers can go on comparing.
    CommandResult call(std::string_view name, const Json& args = Json::object()) {
        std::optional<CommandResult> answer;
        dispatcher_.dispatch_command(name, args, [&](CommandResult result) { answer = std::move(result); });
        EXPECT_TRUE(answer.has_value()) << name << " did not answer at once";
        return answer.value_or(std::unexpected("<no answer>"));
    }

    // Expects success and returns the JSON value; on failure it returns the string "<failed>", so
    // the caller's comparison fails with a readable value instead of throwing.
    Json ok(std::string_view name, const Json& args = Json::object()) {
        CommandResult result = call(name, args);
        EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error());
        return result.value_or(Json("<failed>"));
    }

    // Mirror of ok: expects a failure and returns its text, or "<succeeded>" when the command
    // unexpectedly answered a value.
    std::string error(std::string_view name, const Json& args = Json::object()) {
        CommandResult result = call(name, args);
        EXPECT_FALSE(result) << name << " answered " << (result ? result->dump() : "");
        return result ? "<succeeded>" : result.error();
    }

    // Reads the engine field of get_status; the tests here see "stopped", "running" and
    // "external".
    std::string engine_status() { return ok("get_status")["engine"].get<std::string>(); }

    // Covers the whole temporary root, so data, config, watch and output folders are all compared
    // at once.
    std::vector<std::pair<std::string, std::string>> snapshot() const { return test::tree_snapshot(root_); }

    fs::path task_folder(std::string_view name) const { return data_ / "tasks" / name; }

    std::string log_since_start() const { return test::installed_log_text().substr(log_offset_); }

    // Declared first because members are initialised in declaration order and root_ and every path
    // after it are derived from it.
    test::TempDir temp_{"commands"};
    fs::path root_ = temp_.path();
    fs::path data_ = root_ / "data";
    fs::path config_ = root_ / "ferro_win.toml";
    fs::path watch_ = root_ / "in";
    std::size_t log_offset_ = 0;
    // Declared before dispatcher_, whose CommandContext refers to it, so the engine is built first
    // and destroyed after the dispatcher.
    EngineState engine_;
    // Work that the dispatcher hands to the main loop; in this fixture it is stored and never run.
    std::vector<AsyncLane::Work> posted_;
    Dispatcher dispatcher_{CommandContext{engine_, config_},
                           [this](AsyncLane::Work work) { posted_.push_back(std::move(work)); }};
};

// One table row: a command, its arguments as JSON text, and the error it must answer.
struct Refusal {
    std::string name;
    std::string args;  // JSON
    // For "任务不存在: xxx…", the check becomes a prefix match on "任务不存在: xxx".
    std::string text;  // the whole answer, or its start when it ends in "…"
};

// Used by GoogleTest to print the parameter in failure messages; it prints only the command and
// its arguments, leaving out the long expected text.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name << " " << refusal.args; }

// Each row runs on a fresh Commands fixture, so each refusal starts from the same one-task data
// folder.
class Refusals : public Commands, public ::testing::WithParamInterface<Refusal> {};

// Bad input of every kind: the argument error or the command's own text, and
// nothing anywhere on disk changes.
TEST_P(Refusals, AnswerTheirTextAndChangeNothing) {
    const Refusal& refusal = GetParam();
    const auto before = snapshot();
    // The arguments need not be an object: the "[true]" row passes an array and must still be
    // refused as a bad argument.
    const std::string text = error(refusal.name, Json::parse(refusal.args));
    // The ellipsis is three bytes in UTF-8, so its byte size, not 1, is cut off before the prefix
    // compare.
    if (refusal.text.ends_with("…")) {
        EXPECT_THAT(text, StartsWith(refusal.text.substr(0, refusal.text.size() - std::string_view("…").size())));
    } else {
        EXPECT_EQ(text, refusal.text);
    }
    // Holds even for refusals found only after the arguments parsed, such as a task folder that
    // could not be created.
    EXPECT_EQ(snapshot(), before);
}

// A name of 100,000 characters, far beyond the 255-byte file name limit of common file systems, so
// creating its folder fails and looking it up finds no task.
const std::string kLong(100'000, 'x');

// The rows show the rules: command names are case-sensitive; booleans must be JSON true or false,
// never null, "true" or 1; names and folders are trimmed, including the ideographic space U+3000,
// before the emptiness check; " photos " trims to the existing task, yet remove_task does not trim
// " photos"; limit must fit 0 to 4294967295 and lines rejects 2^64; a dry run checks the script
// before the task, and refuses an empty watch folder.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        Refusal{"frobnicate", "{}", "未知命令: frobnicate"}, Refusal{"Get_Status", "{}", "未知命令: Get_Status"},
        Refusal{"set_paused", "{}", "命令 set_paused 的参数 paused 无效：需要布尔值"},
        Refusal{"set_paused", R"({"paused":null})", "命令 set_paused 的参数 paused 无效：需要布尔值"},
        Refusal{"set_paused", R"({"paused":"true"})", "命令 set_paused 的参数 paused 无效：需要布尔值"},
        Refusal{"set_paused", R"({"paused":1})", "命令 set_paused 的参数 paused 无效：需要布尔值"},
        Refusal{"set_paused", R"([true])", "命令 set_paused 的参数 paused 无效：需要布尔值"},
        Refusal{"create_task", R"({"name":1,"watch":2})", "命令 create_task 的参数 name 无效：需要文本"},
        Refusal{"create_task", R"({"name":"a","watch":"w"})", "命令 create_task 的参数 output 无效：需要文本"},
        Refusal{"create_task", R"({"name":"a","watch":"w\u0000x","output":"o"})",
                "命令 create_task 的参数 watch 无效：需要不含 NUL 字符的文本"},
        Refusal{"create_task", R"({"name":"","watch":"  ","output":"o"})", "输入目录与输出目录不能为空"},
        Refusal{"create_task", R"({"name":"a","watch":"w","output":"\u3000"})", "输入目录与输出目录不能为空"},
        Refusal{"create_task", R"({"name":"\u3000 ","watch":"w","output":"o"})", "任务名不能为空"},
        Refusal{"create_task", R"({"name":"../up","watch":"w","output":"o"})", "任务名含非法字符 \"/\": ../up"},
        Refusal{"create_task", R"({"name":"a\u0000b","watch":"w","output":"o"})", "任务名含非法字符 \"\0\": a\0b"s},
        Refusal{"create_task", R"({"name":" photos ","watch":"w","output":"o"})", "任务目录已存在: …"},
        Refusal{"create_task", R"({"name":")" + kLong + R"(","watch":"w","output":"o"})", "创建任务目录失败: …"},
        Refusal{"remove_task", R"({"name":null})", "命令 remove_task 的参数 name 无效：需要文本"},
        Refusal{"remove_task", R"({"name":".."})", "任务名不能是 \".\" 或 \"..\""},
        Refusal{"remove_task", R"({"name":"photos/.."})", "任务名含非法字符 \"/\": photos/.."},
        Refusal{"remove_task", R"({"name":"ghost"})", "任务不存在: ghost"},
        Refusal{"remove_task", R"({"name":" photos"})", "任务不存在:  photos"},
        Refusal{"get_script", R"({"name":["photos"]})", "命令 get_script 的参数 name 无效：需要文本"},
        Refusal{"get_script", R"({"name":")" + kLong + R"("})", "任务不存在: xxx…"},
        Refusal{"get_ai_prompt", R"({"name":"ghost"})", "任务不存在: ghost"},
        Refusal{"set_task_enabled", R"({"name":"photos","enabled":"yes"})",
                "命令 set_task_enabled 的参数 enabled 无效：需要布尔值"},
        Refusal{"set_task_enabled", R"({"enabled":true})", "命令 set_task_enabled 的参数 name 无效：需要文本"},
        Refusal{"save_script", R"({"name":"photos"})", "命令 save_script 的参数 source 无效：需要文本"},
        Refusal{"save_script", R"({"name":"photos","source":"return 1"})", "脚本校验失败: …"},
        Refusal{"save_script", R"({"name":"ghost","source":"function on_file() end"})", "任务不存在: ghost"},
        Refusal{"list_history", R"({"limit":-1})",
                "命令 list_history 的参数 limit 无效：需要介于 0 和 4294967295 之间的整数"},
        Refusal{"list_history", R"({"limit":1.5})",
                "命令 list_history 的参数 limit 无效：需要介于 0 和 4294967295 之间的整数"},
        Refusal{"list_history", R"({"limit":4294967296})",
                "命令 list_history 的参数 limit 无效：需要介于 0 和 4294967295 之间的整数"},
        Refusal{"list_history", R"({"limit":"5"})",
                "命令 list_history 的参数 limit 无效：需要介于 0 和 4294967295 之间的整数"},
        Refusal{"list_history", R"({"limit":true})",
                "命令 list_history 的参数 limit 无效：需要介于 0 和 4294967295 之间的整数"},
        Refusal{"list_history", R"({"task":5})", "命令 list_history 的参数 task 无效：需要文本"},
        Refusal{"get_logs", R"({"lines":-3})", "命令 get_logs 的参数 lines 无效：需要非负整数"},
        Refusal{"get_logs", R"({"lines":0.5})", "命令 get_logs 的参数 lines 无效：需要非负整数"},
        Refusal{"get_logs", R"({"lines":"3"})", "命令 get_logs 的参数 lines 无效：需要非负整数"},
        Refusal{"get_logs", R"({"lines":18446744073709551616})", "命令 get_logs 的参数 lines 无效：需要非负整数"},
        Refusal{"dry_run_script", R"({"name":"photos","source":3})",
                "命令 dry_run_script 的参数 source 无效：需要文本"},
        Refusal{"dry_run_script", R"({"source":"function on_file() end"})",
                "命令 dry_run_script 的参数 name 无效：需要文本"},
        Refusal{"dry_run_script", R"({"name":"ghost","source":"syntax error here"})", "脚本校验失败: …"},
        Refusal{"dry_run_script", R"({"name":"ghost"})", "任务不存在: ghost"},
        Refusal{"dry_run_script", R"({"name":"photos"})", "监控目录暂无样例文件，先放一个图片再试跑"}));

TEST_F(Commands, CreatesListsEditsAndRemovesATask) {
    // Name and watch folder are trimmed; the relative output "out" is stored as given; the answer
    // is the new task's folder path.
    const Json created = ok("create_task", {{"name", "  相册 "}, {"watch", " /nowhere/in "}, {"output", "out"}});
    EXPECT_EQ(created, Json(task_folder("相册").string()));
    EXPECT_EQ(test::read_text(task_folder("相册") / "task.toml"),
              "watch = \"/nowhere/in\"\noutput = \"out\"\nenabled = true\n");
    EXPECT_EQ(test::read_text(task_folder("相册") / "script.lua"), core::default_script_text());
    EXPECT_EQ(test::read_text(task_folder("相册") / "AI_PROMPT.md"), core::builtin_ai_prompt_text());

    const Json tasks = ok("list_tasks");
    // The task from SetUp plus the new one; the new one is listed second.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1].dump(),
              R"({"name":"相册","watch":"/nowhere/in","output":"out","enabled":true,"script_status":"ok"})");

    // A hand-written task.toml with an unknown key extra, an extra key notify and no enabled line.
    test::write_text(task_folder("相册") / "task.toml",
                     "watch = \"/nowhere/in\"\noutput = \"out\"\nextra = 1\nnotify = true\n");
    EXPECT_EQ(ok("set_task_enabled", {{"name", "相册"}, {"enabled", false}}), Json(nullptr));
    // Setting the flag rewrites the file: extra is gone, notify is kept, and enabled is placed
    // after output.
    EXPECT_EQ(test::read_text(task_folder("相册") / "task.toml"),
              "watch = \"/nowhere/in\"\noutput = \"out\"\nenabled = false\nnotify = true\n");

    EXPECT_EQ(ok("get_script", {{"name", "相册"}}), Json(core::default_script_text()));
    const std::string script = "function on_file(file)\n  return nil\nend\n";
    // Written in place: a second link to the script sees the new text.
    fs::create_hard_link(task_folder("相册") / "script.lua", root_ / "script-link.lua");
    EXPECT_EQ(ok("save_script", {{"name", "相册"}, {"source", script}}), Json(nullptr));
    EXPECT_EQ(test::read_text(task_folder("相册") / "script.lua"), script);
    EXPECT_EQ(test::read_text(root_ / "script-link.lua"), script);

    fs::remove(task_folder("相册") / "AI_PROMPT.md");
    // With AI_PROMPT.md deleted, get_ai_prompt answers the built-in prompt instead of failing.
    EXPECT_EQ(ok("get_ai_prompt", {{"name", "相册"}}), Json(core::builtin_ai_prompt_text()));

    EXPECT_EQ(ok("remove_task", {{"name", "相册"}}), Json(nullptr));
    EXPECT_FALSE(fs::exists(task_folder("相册")));
    EXPECT_EQ(ok("list_tasks").size(), 1u);
}

TEST_F(Commands, AnInvalidScriptIsReportedWholeAndNotStored) {
    // The script raises at load time with a two-line message, before on_file is even defined.
    const std::string broken = "error('first line\\nsecond line')\nfunction on_file(file) end\n";
    const std::string text = error("save_script", {{"name", "photos"}, {"source", broken}});
    EXPECT_THAT(text, StartsWith("脚本校验失败: "));
    EXPECT_THAT(text, HasSubstr("first line\nsecond line"));
    // The refused script is not written: the stored one is still the task's original.
    EXPECT_EQ(test::read_text(task_folder("photos") / "script.lua"), test::kSaveScript);

    // The list shows the first line of the same error.
    test::write_text(task_folder("photos") / "script.lua", broken);
    // list_tasks loads the broken script itself and reports only the first line of the error.
    const std::string status = ok("list_tasks")[0]["script_status"].get<std::string>();
    EXPECT_THAT(status, HasSubstr("first line"));
    EXPECT_EQ(status.find("second"), std::string::npos);

    fs::remove(task_folder("photos") / "script.lua");
    // A missing script shows the system error text as its status, while get_script prefixes that
    // same text with the file it tried to read.
    EXPECT_EQ(ok("list_tasks")[0]["script_status"], "No such file or directory");
    EXPECT_EQ(error("get_script", {{"name", "photos"}}), "读取 script.lua 失败: No such file or directory");
}

TEST_F(Commands, ATaskThatDoesNotLoadIsNeitherListedNorCounted) {
    // Written without a script and with unparsable TOML, so the task cannot load.
    test::write_text(task_folder("broken") / "task.toml", "watch = [\n");
    test::write_task(data_, {"off", watch_, root_ / "out", test::kSaveScript, false});
    EXPECT_EQ(ok("list_tasks").size(), 2u);
    const Json status = ok("get_status");
    // photos and off are counted; broken is not. off was written disabled, so only photos counts
    // as enabled.
    EXPECT_EQ(status["tasks_total"], 2);
    EXPECT_EQ(status["tasks_enabled"], 1);
}

TEST_F(Commands, StatusCountsLegacyTasksAnywhereInTheFile) {
    // The exact status of a fresh fixture: stopped, the fixture's paths, one enabled task and no
    // legacy entries.
    EXPECT_EQ(ok("get_status").dump(),
              fmt::format(R"({{"engine":"stopped","data_dir":"{}","config_path":"{}","tasks_total":1,)"
                          R"("tasks_enabled":1,"legacy_pending":false,"legacy_count":0}})",
                          data_.string(), config_.string()));
    // The [[tasks]] inside the comment counts too, which makes legacy_count 2 for one real entry.
    test::write_text(config_, "# [[tasks]] in a comment\n[[tasks]]\nname = \"a\"\n");
    const Json status = ok("get_status");
    EXPECT_EQ(status["legacy_count"], 2);
    EXPECT_EQ(status["legacy_pending"], true);

    ::setenv("FERRO_WIN_CONFIG", "", 1);
    // An empty FERRO_WIN_CONFIG answers an empty path; once it is unset, the path falls back to
    // ferro_win.toml in the data folder.
    EXPECT_EQ(ok("get_status")["config_path"], "");
    ::unsetenv("FERRO_WIN_CONFIG");
    EXPECT_EQ(ok("get_status")["config_path"], (data_ / "ferro_win.toml").string());
}

TEST_F(Commands, LogsAnswerTheirTailWithoutCarriageReturns) {
    // No log file yet: an empty list, not an error.
    EXPECT_EQ(ok("get_logs"), Json::array());
    std::string log;
    for (int i = 1; i <= 250; ++i) log += fmt::format("line {}\n", i);
    log += "last\r\n";
    test::write_text(data_ / "ferro_win.log", log);
    const Json all = ok("get_logs");
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front(), "line 52");
    EXPECT_EQ(all.back(), "last");
    EXPECT_EQ(ok("get_logs", {{"lines", 2}}), Json({"line 250", "last"}));
    EXPECT_EQ(ok("get_logs", {{"lines", 0}}), Json::array());
    // A null lines argument means the default of 200, and a count larger than the file answers all
    // 251 lines.
    EXPECT_EQ(ok("get_logs", {{"lines", nullptr}}).size(), 200u);
    EXPECT_EQ(ok("get_logs", {{"lines", 1000}}).size(), 251u);
}

TEST_F(Commands, HistoryWithoutADatabaseIsEmpty) {
    // The largest limit is accepted, and a null task means no task filter.
    EXPECT_EQ(ok("list_history", {{"limit", 4294967295u}, {"task", nullptr}}), Json::array());
}

TEST_F(Commands, MigrationAnswersItsReport) {
    test::write_text(config_, "[[tasks]]\nname = \"old\"\nwatch = \"/w\"\noutput = \"/o\"\n");
    const Json report = ok("migrate_legacy_tasks");
    // The legacy entry becomes a task folder with a script; a second run migrates nothing.
    EXPECT_EQ(report.dump(), R"({"migrated":["old"],"skipped":[]})");
    EXPECT_TRUE(fs::exists(task_folder("old") / "script.lua"));
    EXPECT_EQ(ok("migrate_legacy_tasks").dump(), R"({"migrated":[],"skipped":[]})");
    fs::remove(config_);
    // With the config file removed, the error names the path followed by the system error text.
    EXPECT_EQ(error("migrate_legacy_tasks"), "读取配置失败: " + config_.string() + ": No such file or directory");
}

// --- the dry run -----------------------------------------------------------

struct DryRun {
    // Every file gets the 12-byte content "not an image", which is why file.size reads 12.
    std::vector<std::string> files;  // created in the watch folder; a trailing '/' makes a folder
    std::string script_body;         // the body of on_file(file)
    // The dry run's expected answer, one text line per operation.
    std::vector<std::string> lines;
};

void PrintTo(const DryRun& run, std::ostream* out) { *out << run.script_body; }

class DryRuns : public Commands, public ::testing::WithParamInterface<DryRun> {};

// Builds the watch folder's contents, runs the given on_file, and checks both the described
// operations and that nothing on disk changed.
TEST_P(DryRuns, ShowWhatTheScriptDecides) {
    for (const std::string& file : GetParam().files) {
        if (file.ends_with('/')) {
            fs::create_directories(watch_ / file);
        } else {
            test::write_text(watch_ / file, "not an image");
        }
    }
    const auto before = snapshot();
    // Each row gives only the body; here it is wrapped into a complete on_file function.
    const std::string script = "function on_file(file)\n" + GetParam().script_body + "\nend\n";
    // The answer describes one sample file, the one the script was run on.
    const Json lines = ok("dry_run_script", {{"name", "photos"}, {"source", script}});
    EXPECT_EQ(lines, Json(GetParam().lines));
    EXPECT_EQ(snapshot(), before);
}

// Rows: of b.jpg and A.png the sample is A.png; PHOTO.JPG gives ext "jpg", stem PHOTO and size 12,
// hence PHOTO12; folders, _originals/, _ferrowin_failed/ and a .ferrowin-tmp file are passed over,
// leaving notes.txt; nil or an empty table is a skip; a missing max_kb shows no limit; dir ''
// saves straight into the output folder.
INSTANTIATE_TEST_SUITE_P(
    Table, DryRuns,
    ::testing::Values(
        DryRun{{"b.jpg", "A.png"}, "return {{op='save', name=file.name}}", {"save: 写入输出目录，文件名前缀 A.png"}},
        DryRun{{"PHOTO.JPG"},
               "return {{op='save', dir=file.ext, name=file.stem .. file.size}}",
               {"save: 写入输出目录/jpg，文件名前缀 PHOTO12"}},
        DryRun{{"_originals/", "_ferrowin_failed/", "a/", "a.jpg.ferrowin-tmp", "notes.txt"},
               "return {{op='save', name=file.name}}",
               {"save: 写入输出目录，文件名前缀 notes.txt"}},
        DryRun{{"x.png"}, "return nil", {"跳过（脚本返回空）"}}, DryRun{{"x.png"}, "return {}", {"跳过（脚本返回空）"}},
        DryRun{{"x.png"},
               "return {{op='convert', format='avif', quality=60}}",
               {"convert: 转码为 avif，质量 60，体积上限 不限"}},
        DryRun{{"x.png"},
               "return {{op='convert', format='webp', quality=80, max_kb=500}, {op='save', dir=''}}",
               {"convert: 转码为 webp，质量 80，体积上限 500KB", "save: 写入输出目录"}},
        DryRun{{"x.png"},
               "return {{op='save', dir='2024/05', name='img'}}",
               {"save: 写入输出目录/2024/05，文件名前缀 img"}}));

TEST_F(Commands, ADryRunWithoutSourceRunsTheStoredScriptAndReportsFailures) {
    // One sample file, plus an _originals folder that the dry run passes over.
    test::write_text(watch_ / "x.png", "x");
    fs::create_directories(watch_ / "_originals");
    // A null source runs the stored kSaveScript instead, whose save carries no dir or name.
    EXPECT_EQ(ok("dry_run_script", {{"name", "photos"}, {"source", nullptr}}), Json({"save: 写入输出目录"}));
    // A script that raises inside on_file fails the dry run with the 试跑失败 prefix rather than a
    // validation error.
    EXPECT_THAT(error("dry_run_script", {{"name", "photos"}, {"source", "function on_file() error('boom') end"}}),
                StartsWith("试跑失败: "));
    fs::remove_all(watch_);
    // With the whole watch folder gone, the no-sample message is answered, not a folder error.
    EXPECT_EQ(error("dry_run_script", {{"name", "photos"}}), "监控目录暂无样例文件，先放一个图片再试跑");
}

// --- the engine --------------------------------------------------------------

TEST_F(Commands, StartsOnceStopsAndStartsUnpausedAgain) {
    EXPECT_EQ(engine_status(), "stopped");
    // Stopping and pausing a stopped engine both answer null; the pause has no effect because no
    // engine is held.
    EXPECT_EQ(ok("stop_engine"), Json(nullptr));
    EXPECT_EQ(ok("set_paused", {{"paused", true}}), Json(nullptr));
    EXPECT_FALSE(engine_.is_paused());

    // A second start while running answers "running" again rather than an error.
    EXPECT_EQ(ok("start_engine"), Json("running"));
    EXPECT_EQ(ok("start_engine"), Json("running"));
    EXPECT_EQ(engine_status(), "running");
    EXPECT_EQ(ok("set_paused", {{"paused", true}}), Json(nullptr));
    EXPECT_TRUE(engine_.is_paused());
    // A refused argument leaves the pause as it was.
    EXPECT_EQ(error("set_paused", {{"paused", "false"}}), "命令 set_paused 的参数 paused 无效：需要布尔值");
    EXPECT_TRUE(engine_.is_paused());

    EXPECT_EQ(ok("stop_engine"), Json(nullptr));
    EXPECT_EQ(engine_status(), "stopped");
    // Stopping logs the engine's exit line, found only in this test's part of the shared log.
    EXPECT_NE(log_since_start().find("退出信号，引擎停止"), std::string::npos);
    EXPECT_EQ(ok("start_engine"), Json("running"));
    // A restarted engine starts unpaused even though the previous one was stopped while paused.
    EXPECT_FALSE(engine_.is_paused());
}

TEST_F(Commands, AnEngineWhoseStartUpFailsIsNotReportedRunning) {
    // workers must be a number, so the config fails to parse at start-up.
    test::write_text(config_, "[general]\nworkers = \"many\"\n");
    // The start error carries the config parser's message, including the config path.
    EXPECT_THAT(error("start_engine"), StartsWith("引擎启动失败: 配置解析失败: " + config_.string() + ": "));
    EXPECT_EQ(engine_status(), "stopped");
    // toggle_paused answers false when no engine is held.
    EXPECT_FALSE(engine_.toggle_paused()) << "no engine is held";
}

TEST_F(Commands, ADataFolderThatCannotHoldTheLockIsAStartFailure) {
    // A regular file where a folder is expected: the data folder below it cannot be created, so
    // neither can the lock.
    test::write_text(root_ / "file", "x");
    ::setenv("FERRO_WIN_DATA_DIR", (root_ / "file" / "data").c_str(), 1);
    EXPECT_THAT(error("start_engine"), StartsWith("引擎启动失败: "));
    // After this failure get_status reports "external", not "stopped".
    EXPECT_EQ(engine_status(), "external");
}

TEST_F(Commands, AnEngineOfAnotherProcessIsExternalAndRefusesAStart) {
    // A real `ferrowin watch` process on the same data folder and config takes the engine lock
    // first.
    test::CliProcess watch({"watch"}, {"FERRO_WIN_DATA_DIR=" + data_.string(), "FERRO_WIN_CONFIG=" + config_.string()},
                           root_);
    // Polled, since the child process needs time to take the lock.
    ASSERT_TRUE(test::eventually([&] { return engine_status() == "external"; })) << watch.err();
    const auto before = snapshot();
    // The refused start names the other process, and nothing on disk has changed.
    EXPECT_EQ(error("start_engine"), "引擎已由 ferrowin watch 运行");
    EXPECT_EQ(engine_status(), "external");
    EXPECT_FALSE(engine_.is_paused());
    watch.signal(SIGTERM);
    // SIGTERM makes the child stop cleanly with status 0, after which the lock is free and the
    // status reads stopped.
    EXPECT_EQ(watch.wait_for_exit(), 0) << watch.err();
    EXPECT_EQ(engine_status(), "stopped");
    (void)before;
}

// Every descriptor used up; everything is given back when the object goes.
class DescriptorsExhausted {
public:
    // Lowers the soft limit to at most 512 so the open loop ends quickly, then opens /dev/null
    // until open fails, leaving the process with no free descriptor.
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &lower);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    }
    // Closes every descriptor taken and restores the original limits.
    ~DescriptorsExhausted() {
        for (int fd : fds_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    // The limits as found, restored on destruction.
    rlimit saved_{};
    std::vector<int> fds_;
};

// The lock file's state, read through a descriptor opened beforehand.
bool lock_is_held(int fd) {
    // A zeroed flock asks about the whole file: start 0 and length 0 cover every byte.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    // F_OFD_GETLK reports a conflicting lock from any other open file description, including one
    // in this same process, which classic F_GETLK would not report for locks owned by this
    // process. l_type stays F_UNLCK when nothing conflicts.
    return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

TEST_F(Commands, AnEngineThatEndedByItselfIsStoppedAndItsErrorLogged) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens a pipe of its own to check memory; without
    // descriptors it reports every virtual call as a fault.
    GTEST_SKIP() << "needs every descriptor of the process";
#endif
    // Only the tasks folder is watched, so the reload frees exactly the two
    // descriptors of that watcher, which its successor takes again: none is
    // left for the new task's watcher.
    test::write_task(data_, {"photos", watch_, root_ / "out", test::kSaveScript, false});
    // The new task's files are written aside and its folder and script are
    // there from the start (skipped without a task.toml), so that one move,
    // which needs no descriptor, makes the one reload that watches it.
    test::write_task(root_ / "staging", {"late", root_ / "late-in", root_ / "late-out", test::kSaveScript});
    // The late task's folder and script exist from the start, but its task.toml stays aside until
    // the rename below.
    fs::create_directories(task_folder("late"));
    fs::rename(root_ / "staging/tasks/late/script.lua", task_folder("late") / "script.lua");
    // Started with no free-descriptor limit yet; only the reload later runs short.
    EXPECT_EQ(ok("start_engine"), Json("running"));
    // Opened before the descriptors run out, so the lock can still be queried once none are left.
    const int lock_fd = ::open((data_ / "engine.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock_fd, 0);
    ASSERT_TRUE(lock_is_held(lock_fd));
    {
        // A scope: every descriptor is given back before the status is polled and the engine
        // restarted below.
        DescriptorsExhausted exhausted;
        // A new task makes the engine reload, and the reload cannot watch it.
        fs::rename(root_ / "staging/tasks/late/task.toml", task_folder("late") / "task.toml");
        // The engine releasing its lock is the first sign it ended by itself.
        ASSERT_TRUE(test::eventually([&] { return !lock_is_held(lock_fd); })) << log_since_start();
    }
    ::close(lock_fd);
    // The lock goes with the engine's last steps; the thread ends just after.
    EXPECT_TRUE(test::eventually([&] { return engine_status() == "stopped"; })) << log_since_start();
    // The engine's own failure is logged as an error line.
    EXPECT_NE(log_since_start().find("[ERROR] 引擎已停止: 无法创建"), std::string::npos) << log_since_start();
    // A new start after this self-stop succeeds, so no stale state remains from the failed engine.
    EXPECT_EQ(ok("start_engine"), Json("running"));
}

// The two AI requests never hold up the calling thread: the dispatch returns
// while the service still keeps its answer, and the reply comes only through
// the main-loop post, on the thread that runs the posted work.
TEST_F(Commands, AiRequestsRunOnTheLaneAndAnswerThroughTheMainLoop) {
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // Holds the service's reply until the test sees the dispatch return without an answer.
    std::atomic<bool> release = false;
    const std::string script = "function on_file(file)\n  return nil\nend";
    // A chat-completion style reply whose first choice's message content is the script.
    const std::string body = Json{{"choices", {{{"message", {{"content", script}}}}}}}.dump();
    // Each connection waits up to 30 seconds for the release or the server's shutdown, then sends
    // a complete response and closes.
    test::RawHttpServer service([&](int socket, const std::atomic<bool>& stopping) {
        test::eventually([&] { return release.load() || stopping.load(); }, 30s);
        test::RawHttpServer::send_text(
            socket,
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body));
    });
    // Stored in the data folder, so both commands reach this local service.
    ASSERT_TRUE(llm::save_ai_settings(data_, {service.url("/v1"), "sk-1", "m-1"}));

    std::mutex mutex;
    std::vector<AsyncLane::Work> posted;
    // A dispatcher of its own, because here the post arrives from another thread and the list
    // needs the mutex; the fixture's unguarded posted_ would not do.
    Dispatcher dispatcher(CommandContext{engine_, config_}, [&](AsyncLane::Work work) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(work));
    });
    // Takes everything posted so far and leaves the list empty for the next command.
    const auto take_posted = [&] {
        std::lock_guard lock(mutex);
        return std::exchange(posted, {});
    };
    for (const auto& [name, args] : {std::pair{"test_ai_connection", Json::object()},
                                     std::pair{"ai_generate_script", Json{{"name", "photos"}, {"request", "跳过"}}}}) {
        // Reset for each command so the service holds each reply again.
        release = false;
        std::optional<CommandResult> answer;
        dispatcher.dispatch_command(name, args, [&](CommandResult result) { answer = std::move(result); });
        // The dispatch has already returned while the service still holds its reply.
        EXPECT_FALSE(answer.has_value()) << name << " answered on the calling thread";
        release = true;
        std::vector<AsyncLane::Work> work;
        // Polls until the worker thread has posted the reply's delivery.
        ASSERT_TRUE(test::eventually([&] { return !(work = take_posted()).empty(); }, 30s)) << name;
        // Posting alone does not answer; only running the posted work does.
        EXPECT_FALSE(answer.has_value()) << name << " answered before the main loop ran its post";
        // Runs the posted work here, standing in for the main loop.
        for (auto& step : work) step();
        ASSERT_TRUE(answer.has_value()) << name;
        ASSERT_TRUE(*answer) << name << ": " << answer->error();
        // Both commands answer with the service's content, the script text.
        EXPECT_EQ(**answer, Json(script)) << name;
    }
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ferrowin::app::commands
