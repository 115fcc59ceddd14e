/*
 * Tests the task store: how the data folder and config path follow the environment, how load_tasks
 * scans the tasks folder into tasks and warnings, how load_task parses one task.toml and reports
 * errors, the task-name check, how save_task_config writes a temporary file and renames it over
 * task.toml, and writing the built-in AI prompt. TaskStoreTest gives each test a fresh temporary
 * root, and make_task builds root/tasks/<name> with an optional task.toml inside. ScopedEnv
 * records each environment variable the first time a test sets it and restores them all when it is
 * destroyed, so environment cases do not leak into later tests.
 */
#include "ferrowin/core/task_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ferrowin/core/builtin_texts.hpp"
#include "ferrowin/testing/files.hpp"

namespace fs = std::filesystem;
using namespace ferrowin;
using namespace ferrowin::core;

namespace {

using ferrowin::test::read_text;
using ferrowin::test::write_text;

// Gives the platform's own text for an errno value, so expected messages match whatever wording
// the system uses for that code.
std::string os_message(int code) { return std::system_category().message(code); }

// Sets or clears environment variables for one test and puts them back after.
class ScopedEnv {
public:
    // Only the first set of a name records its prior value; later sets of the same name keep that
    // first snapshot, so the destructor restores the state from before the test rather than an
    // intermediate one. A nullopt value unsets the variable.
    void set(const char* name, std::optional<std::string> value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            // An absent variable is saved as nullopt so that restoring unsets it instead of
            // setting it to an empty string.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Each saved name goes back to its old value, or is removed if it did not exist before the
    // first set.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // Name to value before the first set; nullopt means the variable did not exist.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Fixture whose root_ is a fresh temporary folder per test; task folders live under root_/tasks.
class TaskStoreTest : public ::testing::Test {
protected:
    // Creates root/tasks/<name> and any missing parents, and writes task.toml only when toml is
    // given, so nullopt yields a task folder with no config file. Calling it again with the same
    // name overwrites task.toml in the existing folder.
    fs::path make_task(const std::string& name, std::optional<std::string_view> toml) {
        const fs::path dir = root_ / "tasks" / name;
        fs::create_directories(dir);
        if (toml) write_text(dir / "task.toml", *toml);
        return dir;
    }

    // root_ is declared after temp_ and members initialise in declaration order, so it reads the
    // path of an already-built TempDir.
    test::TempDir temp_{"ferrowin-task-store"};
    fs::path root_ = temp_.path();
};

// ---- data folder and configuration path -----------------------------------

struct DataDirCase {
    const char* name;
    // nullopt unsets the variable; any value, even an empty one, sets it.
    std::optional<std::string> data_dir_env;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    // The exact native string data_dir() must return; the config path is this plus ferro_win.toml.
    std::string expected;
};

class DataDirTest : public ::testing::TestWithParam<DataDirCase> {};

// Precedence traced by the cases: FERRO_WIN_DATA_DIR wins when it is non-empty valid UTF-8 and is
// used verbatim, relative or with a trailing slash; otherwise an absolute, non-empty XDG_DATA_HOME
// gives <xdg>/ferro_win; otherwise HOME gives <home>/.local/share/ferro_win.
TEST_P(DataDirTest, FollowsTheEnvironment) {
    const DataDirCase& c = GetParam();
    ScopedEnv env;
    env.set("FERRO_WIN_DATA_DIR", c.data_dir_env);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(data_dir().native(), c.expected);
    EXPECT_EQ(default_config_path(), fs::path(c.expected) / "ferro_win.toml");
}

// The lambda turns each case's name into the test-name suffix, so case names must be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirTest,
    ::testing::Values(DataDirCase{"Set", "/srv/fw", "/xdg", "/home/u", "/srv/fw"},
                      DataDirCase{"RelativeKeptRelative", "rel/dir", "/xdg", "/home/u", "rel/dir"},
                      DataDirCase{"TrailingSlashUnchanged", "/srv/fw/", std::nullopt, "/home/u", "/srv/fw/"},
                      DataDirCase{"EmptyIsUnset", "", "/xdg", "/home/u", "/xdg/ferro_win"},
                      DataDirCase{"InvalidUtf8IsUnset", "/bad\xff", "/xdg", "/home/u", "/xdg/ferro_win"},
                      DataDirCase{"Xdg", std::nullopt, "/xdg/data", "/home/u", "/xdg/data/ferro_win"},
                      DataDirCase{"RelativeXdgIgnored", std::nullopt, "xdg", "/home/u",
                                  "/home/u/.local/share/ferro_win"},
                      DataDirCase{"EmptyXdgIgnored", std::nullopt, "", "/home/u", "/home/u/.local/share/ferro_win"},
                      DataDirCase{"Home", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/ferro_win"}),
    [](const auto& info) { return std::string(info.param.name); });

// FERRO_WIN_CONFIG unset, or not valid UTF-8, falls back to <data dir>/ferro_win.toml; set to an
// empty string it yields an empty path instead of the fallback; any other value, relative ones
// included, is returned as written.
TEST(ConfigPathTest, FollowsFerroWinConfig) {
    ScopedEnv env;
    env.set("FERRO_WIN_DATA_DIR", "/data");
    env.set("FERRO_WIN_CONFIG", std::nullopt);
    EXPECT_EQ(config_path_from_env(), fs::path("/data/ferro_win.toml"));
    env.set("FERRO_WIN_CONFIG", "");
    EXPECT_EQ(config_path_from_env(), fs::path());
    env.set("FERRO_WIN_CONFIG", "conf/x.toml");
    EXPECT_EQ(config_path_from_env(), fs::path("conf/x.toml"));
    env.set("FERRO_WIN_CONFIG", "/bad\xfe.toml");
    EXPECT_EQ(config_path_from_env(), fs::path("/data/ferro_win.toml"));
}

// ---- loading --------------------------------------------------------------

constexpr std::string_view kMinimal = "watch = \"/in\"\noutput = \"/out\"\n";

// A missing tasks folder and a tasks path that is a regular file both give no tasks and no
// warning, unlike non-directory entries inside tasks, which do warn.
TEST_F(TaskStoreTest, NoTasksFolderGivesNothing) {
    const TaskScan scan = load_tasks(root_);
    EXPECT_TRUE(scan.tasks.empty());
    EXPECT_TRUE(scan.warnings.empty());
    write_text(root_ / "tasks", "a file, not a folder");
    EXPECT_TRUE(load_tasks(root_).tasks.empty());
    EXPECT_TRUE(load_tasks(root_).warnings.empty());
}

// Order is by code point, not case-insensitive: 'A' (0x41) and 'Z' (0x5A) come before '_' (0x5F),
// which comes before lowercase 'a' (0x61), and the CJK name, above U+4E00, is last.
TEST_F(TaskStoreTest, TasksComeInNameOrderByCodePoint) {
    for (const char* name : {"beta", "Alpha", "alpha2", "任务", "Zeta", "_x"}) make_task(name, kMinimal);
    const TaskScan scan = load_tasks(root_);
    EXPECT_TRUE(scan.warnings.empty());
    std::vector<std::string> names;
    for (const Task& task : scan.tasks) names.push_back(task.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zeta", "_x", "alpha2", "beta", "任务"}));
    EXPECT_EQ(scan.tasks[0].dir, root_ / "tasks" / "Alpha");
}

// Entries are visited in path order, each bad one adding exactly one warning in that order while
// good tasks still load: a folder without task.toml is a read failure carrying the OS error, a
// missing required key is a parse failure, a plain file or a dangling symlink is a skipped
// non-directory entry, and bytes that are not UTF-8 count as a read failure.
TEST_F(TaskStoreTest, SkippedEntriesBecomeWarningsInPathOrder) {
    make_task("a_good", kMinimal);
    const fs::path missing = make_task("b_missing", std::nullopt);
    const fs::path no_output = make_task("c_no_output", "watch = \"/in\"\n");
    write_text(root_ / "tasks" / "d_file.txt", "x");
    const fs::path not_utf8 = make_task("e_not_utf8", "watch = \"\xff\"\noutput = \"/o\"\n");
    fs::create_directory_symlink(root_ / "tasks" / "a_good", root_ / "tasks" / "f_link");
    fs::create_symlink(root_ / "nowhere", root_ / "tasks" / "g_dangling");

    const TaskScan scan = load_tasks(root_);
    // A symlink to a folder loads as a task of its own under the link's name, so the good folder
    // appears twice.
    ASSERT_EQ(scan.tasks.size(), 2u);
    EXPECT_EQ(scan.tasks[0].name, "a_good");
    EXPECT_EQ(scan.tasks[1].name, "f_link");  // links to folders are followed
    ASSERT_EQ(scan.warnings.size(), 5u);
    EXPECT_EQ(scan.warnings[0],
              fmt::format("任务[b_missing]: 读取 {} 失败: {}", (missing / "task.toml").string(), os_message(ENOENT)));
    EXPECT_EQ(scan.warnings[1], fmt::format("任务[c_no_output]: task.toml 解析失败: {}: TOML parse error at line 1, "
                                            "column 1: missing field `output`",
                                            no_output.string()));
    EXPECT_EQ(scan.warnings[2],
              fmt::format("tasks 下存在非目录条目，已跳过: {}", (root_ / "tasks" / "d_file.txt").string()));
    // Text that is not UTF-8 is a read failure, not a parse failure.
    EXPECT_TRUE(scan.warnings[3].starts_with(
        fmt::format("任务[e_not_utf8]: 读取 {} 失败: ", (not_utf8 / "task.toml").string())))
        << scan.warnings[3];
    EXPECT_EQ(scan.warnings[4],
              fmt::format("tasks 下存在非目录条目，已跳过: {}", (root_ / "tasks" / "g_dangling").string()));
}

TEST_F(TaskStoreTest, LoadTaskReadsTheSettings) {
    struct Case {
        std::string_view toml;
        bool enabled;
        std::optional<bool> notify;
    };
    for (const Case& c : {Case{kMinimal, true, std::nullopt},
                          Case{"watch = \"/in\"\noutput = \"/out\"\nenabled = false\nnotify = true\n", false, true},
                          Case{"notify = false\nextra = [1, 2]\n[more]\nx = 1\n", true, false}}) {
        std::string text(c.toml);
        // The third case has no watch or output, so kMinimal supplies them ahead of its own keys.
        if (!text.contains("watch")) text = std::string(kMinimal) + text;
        const fs::path dir = make_task("t", text);
        auto task = load_task(dir);
        // On an unexpected failure, full() prints the whole cause chain.
        ASSERT_TRUE(task) << task.error().full();
        EXPECT_EQ(task->name, "t");
        EXPECT_EQ(task->dir, dir);
        EXPECT_EQ(task->watch, fs::path("/in"));
        EXPECT_EQ(task->output, fs::path("/out"));
        // enabled defaults to true when absent, notify stays nullopt when absent, and unknown keys
        // and tables are ignored.
        EXPECT_EQ(task->enabled, c.enabled);
        EXPECT_EQ(task->notify, c.notify);
    }
}

// Paths are kept verbatim: backslashes in a literal string, a leading '..' and non-ASCII text are
// neither normalised nor resolved.
TEST_F(TaskStoreTest, PathsStayAsWritten) {
    const fs::path dir = make_task("p", "watch = 'C:\\Photos\\In'\noutput = \"../out/相册\"\n");
    auto task = load_task(dir);
    ASSERT_TRUE(task) << task.error().full();
    EXPECT_EQ(task->watch.native(), "C:\\Photos\\In");
    EXPECT_EQ(task->output.native(), "../out/相册");
}

// The name comes from the last meaningful component, so a trailing separator or a trailing '.' is
// skipped, while dir stays exactly as passed. A root, an empty path, a lone '.' or a path ending
// in '..' has no usable name and fails with one fixed message.
TEST_F(TaskStoreTest, NameComesFromTheLastComponent) {
    make_task("named", kMinimal);
    for (const fs::path& dir : {root_ / "tasks" / "named" / "", root_ / "tasks" / "named" / "."}) {
        auto task = load_task(dir);
        ASSERT_TRUE(task) << dir << ": " << task.error().full();
        EXPECT_EQ(task->name, "named");
        EXPECT_EQ(task->dir, dir);
    }
    for (const fs::path& dir : {fs::path("/"), fs::path(""), fs::path("."), root_ / "tasks" / "named" / ".."}) {
        auto task = load_task(dir);
        ASSERT_FALSE(task) << dir;
        EXPECT_EQ(task.error().full(), "任务目录缺少名称");
    }
}

// Every parse failure is a chain of two: the outer message names the task folder and the inner one
// is the reader's positioned text. Cases with nullptr (a cut-off value, a duplicate key, an array
// of tables where a string belongs) only check the position prefix.
TEST_F(TaskStoreTest, BrokenTaskFilesFailWithTheParseContext) {
    struct Case {
        const char* toml;
        const char* reader_message;
    };
    for (const Case& c :
         {Case{"", "TOML parse error at line 1, column 1: missing field `watch`"},
          Case{"watch = \"/in\"\noutput = 5\n",
               "TOML parse error at line 2, column 10, key `output`: invalid type: integer `5`, expected a string"},
          Case{"watch = \"/in\"\noutput = \"/o\"\nenabled = \"yes\"\n",
               "TOML parse error at line 3, column 11, key `enabled`: invalid type: string \"yes\", expected a "
               "boolean"},
          Case{"watch = \"/in\"\noutput = \"/o\"\nnotify = 1\n",
               "TOML parse error at line 3, column 10, key `notify`: invalid type: integer `1`, expected a boolean"},
          Case{"watch = ", nullptr}, Case{"watch = \"/in\"\nwatch = \"/x\"\noutput = \"/o\"\n", nullptr},
          Case{"[[watch]]\n", nullptr}}) {
        // Each case reuses the folder named broken and overwrites its task.toml; the empty case
        // still writes an empty file, because "" is not nullopt.
        const fs::path dir = make_task("broken", c.toml);
        auto task = load_task(dir);
        ASSERT_FALSE(task) << c.toml;
        ASSERT_EQ(task.error().chain().size(), 2u) << task.error().full();
        EXPECT_EQ(task.error().message(), fmt::format("task.toml 解析失败: {}", dir.string()));
        if (c.reader_message != nullptr) {
            EXPECT_EQ(task.error().chain()[1], c.reader_message);
        } else {
            EXPECT_TRUE(task.error().chain()[1].starts_with("TOML parse error at line ")) << task.error().full();
        }
    }
}

// The system would watch or write the folder cut at the NUL.
TEST_F(TaskStoreTest, AFolderWithANulIsRefusedNamingItsKey) {
    struct Case {
        const char* toml;
        const char* message;
    };
    for (const Case& c : {Case{"watch = \"/in\\u0000x\"\noutput = \"/o\"\n", "watch 不得含 NUL 字符: \"/in\\0x\""},
                          Case{"watch = \"/in\"\noutput = \"/o\\u0000\"\n", "output 不得含 NUL 字符: \"/o\\0\""}}) {
        const fs::path dir = make_task("nul", c.toml);
        auto task = load_task(dir);
        ASSERT_FALSE(task) << c.toml;
        EXPECT_EQ(task.error().full(), fmt::format("task.toml 解析失败: {}: {}", dir.string(), c.message));
        // The same folder is the only task under root_, so the scan returns no tasks and a single
        // warning equal to the task prefix followed by the load error in its {:#} form.
        const TaskScan scan = load_tasks(root_);
        EXPECT_TRUE(scan.tasks.empty());
        ASSERT_EQ(scan.warnings.size(), 1u);
        EXPECT_EQ(scan.warnings[0], fmt::format("任务[nul]: {:#}", task.error()));
    }
}

// ---- names ----------------------------------------------------------------

struct NameCase {
    const char* name;
    std::string input;
    const char* error;  // nullptr: valid
};

class TaskNameTest : public ::testing::TestWithParam<NameCase> {};

// An expected failure must match the whole message exactly; an unexpected one prints it.
TEST_P(TaskNameTest, ChecksTheName) {
    const NameCase& c = GetParam();
    auto result = validate_task_name(c.input);
    if (c.error == nullptr) {
        EXPECT_TRUE(result) << result.error().full();
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().full(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskNameTest,
    ::testing::Values(NameCase{"Empty", "", "任务名不能为空"}, NameCase{"ThreeSpaces", "   ", "任务名不能为空"},
                      NameCase{"UnicodeWhiteSpace", "\t\u3000\u00a0\u2028\u0085\u200a\u205f", "任务名不能为空"},
                      NameCase{"Dot", ".", "任务名不能是 \".\" 或 \"..\""},
                      NameCase{"DotDot", "..", "任务名不能是 \".\" 或 \"..\""}, NameCase{"ThreeDots", "...", nullptr},
                      NameCase{"Slash", "a/b", "任务名含非法字符 \"/\": a/b"},
                      NameCase{"Backslash", "a\\b", "任务名含非法字符 \"\\\": a\\b"},
                      NameCase{"Colon", "c:d", "任务名含非法字符 \":\": c:d"},
                      NameCase{"Tab", "a\tb", "任务名含非法字符 \"\t\": a\tb"},
                      NameCase{"VerticalBar", "x|y", "任务名含非法字符 \"|\": x|y"},
                      NameCase{"Star", "*", "任务名含非法字符 \"*\": *"},
                      NameCase{"FirstOfSeveral", "a?b<c", "任务名含非法字符 \"?\": a?b<c"},
                      NameCase{"Quote", "say\"hi\"", "任务名含非法字符 \"\"\": say\"hi\""},
                      NameCase{"GreaterThan", "a>b", "任务名含非法字符 \">\": a>b"},
                      NameCase{"Delete", "a\x7f", "任务名含非法字符 \"\x7f\": a\x7f"},
                      NameCase{"C1Control", "a\u0085b", "任务名含非法字符 \"\u0085\": a\u0085b"},
                      NameCase{"LastC1Control", "\u009f", "任务名含非法字符 \"\u009f\": \u009f"},
                      NameCase{"SpacesAtEnds", " spaced ", nullptr}, NameCase{"Chinese", "相册整理", nullptr},
                      NameCase{"NoBreakSpaceInside", "a\u00a0b", nullptr}, NameCase{"Latin1Letter", "\u00a0é", nullptr},
                      NameCase{"Emoji", "📷 photos", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskNameTest, NulIsAControlCharacter) {
    // Built with an explicit length because a C string would stop at the NUL.
    const std::string name("a\0b", 3);
    auto result = validate_task_name(name);
    ASSERT_FALSE(result);
    // sizeof minus one keeps the embedded NULs of the expected text, so NUL is reported like any
    // other control character.
    EXPECT_EQ(result.error().full(),
              std::string("任务名含非法字符 \"\0\": a\0b", sizeof("任务名含非法字符 \"\0\": a\0b") - 1));
}

// ---- saving ---------------------------------------------------------------

Task sample_task(std::optional<bool> notify) {
    // A fixed task with an empty dir; only notify varies, and it decides whether a fourth line is
    // saved.
    return Task{.name = "t", .dir = {}, .watch = "/in", .output = "/out", .enabled = true, .notify = notify};
}

// The saved text has a fixed order, watch, output, enabled, then notify only when it is set;
// enabled is written even when true. After a successful save no .ferrowin-tmp file remains.
TEST_F(TaskStoreTest, SaveWritesThreeOrFourLines) {
    const fs::path dir = make_task("s", std::nullopt);
    struct Case {
        Task task;
        const char* text;
    };
    Task disabled = sample_task(true);
    disabled.enabled = false;
    for (const Case& c :
         {Case{sample_task(std::nullopt), "watch = \"/in\"\noutput = \"/out\"\nenabled = true\n"},
          Case{sample_task(false), "watch = \"/in\"\noutput = \"/out\"\nenabled = true\nnotify = false\n"},
          Case{disabled, "watch = \"/in\"\noutput = \"/out\"\nenabled = false\nnotify = true\n"}}) {
        // All cases save into the same folder, each overwriting the previous task.toml.
        ASSERT_TRUE(save_task_config(dir, c.task));
        EXPECT_EQ(read_text(dir / "task.toml"), c.text);
        EXPECT_FALSE(fs::exists(dir / "task.toml.ferrowin-tmp"));
    }
}

// Saving rebuilds the file from the Task fields alone, so comments, unknown keys and tables from
// the loaded file disappear.
TEST_F(TaskStoreTest, LoadedMinimalTaskSavesWithoutNotifyAndDropsExtraKeys) {
    const fs::path dir = make_task("m", "# comment\nwatch = \"/in\"\nextra = 1\noutput = \"/out\"\n[table]\nk = 2\n");
    auto task = load_task(dir);
    ASSERT_TRUE(task);
    ASSERT_TRUE(save_task_config(dir, *task));
    EXPECT_EQ(read_text(dir / "task.toml"), "watch = \"/in\"\noutput = \"/out\"\nenabled = true\n");
    // Every entry left in the folder must be task.toml, so no temporary or backup file remains.
    for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path().filename(), "task.toml");
}

// Each path must survive a save and load byte for byte, including quotes, a newline, a tab,
// control bytes and an empty string; exactly four newlines means special characters are escaped
// inside one-line strings rather than spread over several lines.
TEST_F(TaskStoreTest, SavedPathsReadBackUnchanged) {
    const fs::path dir = make_task("r", std::nullopt);
    for (const char* path :
         {"C:\\Photos\\In", "a \"quoted\" name", "相册/2024", "line\nbreak", "tab\there", "'single'", "\x01\x7f", ""}) {
        Task task = sample_task(true);
        task.watch = path;
        task.output = std::string(path) + "/out";
        ASSERT_TRUE(save_task_config(dir, task)) << path;
        const std::string text = read_text(dir / "task.toml");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
        auto back = load_task(dir);
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(back->watch.native(), path);
        EXPECT_EQ(back->output.native(), std::string(path) + "/out");
        EXPECT_EQ(back->notify, true);
    }
}

TEST_F(TaskStoreTest, SaveFailures) {
    // The folder does not exist: the temporary file cannot be written.
    const fs::path gone = root_ / "tasks" / "gone";
    auto missing = save_task_config(gone, sample_task(std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(),
              fmt::format("写入 {} 失败: {}", (gone / "task.toml.ferrowin-tmp").string(), os_message(ENOENT)));

    // task.toml is a folder that holds something: the rename fails, the old content and the temporary stay.
    const fs::path dir = make_task("blocked", std::nullopt);
    fs::create_directories(dir / "task.toml" / "inside");
    auto blocked = save_task_config(dir, sample_task(std::nullopt));
    ASSERT_FALSE(blocked);
    // The outer message names the rename step and carries the OS error as its cause, whose wording
    // is not fixed here.
    EXPECT_EQ(blocked.error().message(), fmt::format("落盘 {} 失败", (dir / "task.toml").string()));
    ASSERT_TRUE(blocked.error().has_cause());
    EXPECT_TRUE(fs::is_directory(dir / "task.toml" / "inside"));
    // The temporary holds the new text, so it was written in full before the rename was tried.
    EXPECT_EQ(read_text(dir / "task.toml.ferrowin-tmp"), "watch = \"/in\"\noutput = \"/out\"\nenabled = true\n");

    // A path that is no text cannot be written into TOML; nothing is touched.
    const fs::path kept = make_task("kept", kMinimal);
    Task bad = sample_task(std::nullopt);
    // A 0xFF byte makes the path not UTF-8; the failure comes from serialising, before any file is
    // opened, which leaves kMinimal in place and no temporary behind.
    bad.output = "/out\xff";
    auto unrenderable = save_task_config(kept, bad);
    ASSERT_FALSE(unrenderable);
    EXPECT_EQ(unrenderable.error().message(), "task.toml 序列化失败");
    EXPECT_TRUE(unrenderable.error().has_cause());
    EXPECT_EQ(read_text(kept / "task.toml"), kMinimal);
    EXPECT_FALSE(fs::exists(kept / "task.toml.ferrowin-tmp"));
}

// ---- AI_PROMPT.md ---------------------------------------------------------

TEST_F(TaskStoreTest, DefaultAiPromptIsWrittenInPlace) {
    const fs::path path = root_ / "AI_PROMPT.md";
    write_text(path, std::string(10'000, 'x'));  // longer than the text: must be truncated
    // After the write the file holds exactly the built-in text, checked by its content and by its
    // size of 4695 bytes.
    ASSERT_TRUE(write_default_ai_prompt(path));
    EXPECT_EQ(read_text(path), builtin_ai_prompt_text());
    EXPECT_EQ(fs::file_size(path), 4695u);

    // A missing parent folder is not created, and the error is the bare OS message with no path in
    // front.
    auto failed = write_default_ai_prompt(root_ / "missing" / "AI_PROMPT.md");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), os_message(ENOENT));
}

}  // namespace
