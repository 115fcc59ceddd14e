// The embedded page in the real window, driven through WebKitWebDriver like a
// user would: the new-task form, the script editor, the engine's controls
// with a photo processed into the history and the log, the badge while
// `ferrowin watch` holds the data folder, the migration banner, deletion
// with its confirmation, and the AI settings, connection test and generation
// against a loopback chat service. Every view is saved as a screenshot in the
// build folder to be looked at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../ferrowin-core/tests/support/engine_test_support.hpp"
#include "support/cli_process.hpp"
#include "support/loopback_http.hpp"
#include "support/webdriver.hpp"

namespace ferrowin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// XPaths of the page's pieces.
std::string button(const std::string& label) { return "//button[normalize-space()='" + label + "']"; }
// Each piece of the page is located by its data-test attribute rather than by its text or layout.
const std::string kMessage = "//*[@data-test='message']";
const std::string kBadge = "//*[@data-test='badge']";
const std::string kCount = "//*[@data-test='count']";
const std::string kBanner = "//*[@data-test='banner']";
const std::string kCards = "//*[@data-test='task-card']";
// Matches the task card whose strong element's whitespace-normalised text equals name. Appending
// button(label) works because button begins with //, so card("photos") + button("删除") finds that
// button anywhere inside that card only.
std::string card(const std::string& name) { return kCards + "[.//strong[normalize-space()='" + name + "']]"; }

// Generous: the sanitizer build runs these too, with every test of the suite
// beside them.
constexpr auto kDeadline = 30s;

// Fixture with one desktop session per test, holding the data folder, the configuration path, and
// the watch and output folders. The program is started only by open_window, so each test can write
// tasks and configuration files first.
class PageWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The tasks folder and the watch folder exist before the program starts, so a task can be
        // written into them and photos copied in.
        fs::create_directories(data_ / "tasks");
        fs::create_directories(watch_);
    }

    // The program with its page shown and its first status answered.
    void open_window() {
        // Only the data folder and the configuration path are handed to the program, through the
        // environment, so it never reads anything outside the session folder.
        program_ = std::make_unique<DrivenProgram>(
            session_,
            std::vector<std::string>{"FERRO_WIN_DATA_DIR=" + data_.string(), "FERRO_WIN_CONFIG=" + config_.string()});
        ASSERT_TRUE(program_->started());
        // The counter ends in "-/-" until the first status arrives. Waiting here means later reads
        // see loaded state. Because this helper asserts, callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        ASSERT_TRUE(eventually([&] { return !program_->text(kCount).ends_with("-/-"); }, kDeadline))
            << program_->text(kCount) << program_->driver_output();
    }

    std::string message() { return program_->text(kMessage); }
    // Waits for the message to read `expected`; answers what it read last.
    std::string message_becomes(const std::string& expected) { return program_->wait_for_text(kMessage, expected); }
    // Answers the message element's class list, or an empty string if the element does not appear
    // within 5s. Tests match it by substring against error, ok or warn.
    std::string message_kind() {
        const std::string id = program_->find(kMessage, 5s);
        return id.empty() ? std::string() : program_->property(id, "className");
    }
    // Polls until no element matches, for views and forms that close after an action.
    bool gone(const std::string& xpath) {
        return eventually([&] { return program_->find_all(xpath).empty(); }, kDeadline);
    }
    // Names each file after the running test and the view, so screenshots from different tests
    // never overwrite one another.
    void screenshot(const std::string& view) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        program_->screenshot(fs::path(ONDRAVEL_SCREENSHOT_DIR) / (std::string(test->name()) + "-" + view + ".png"));
    }

    DesktopSession session_{{.window_manager = true, .tray_watcher = false}};
    fs::path data_ = session_.dir() / "data";
    fs::path config_ = session_.dir() / "ferro_win.toml";
    fs::path watch_ = session_.dir() / "in";
    fs::path output_ = session_.dir() / "out";
    // Declared last so that it is destroyed first: members are destroyed in reverse order, so the
    // window closes before the session behind it.
    std::unique_ptr<DrivenProgram> program_;
};

TEST_F(PageWindow, CreatesATaskFromTheFormSubmittedWithEnter) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    EXPECT_EQ(program_->text(kCount), "任务 0/0");
    EXPECT_EQ(program_->text("//*[@data-test='no-tasks']"), "暂无任务，点击「新建任务」创建。");
    screenshot("tasks-empty");
    // The count reads 0/0 and the empty-state hint shows before any task exists.
    ASSERT_TRUE(program_->click(button("新建任务")));

    // Enter in an empty form checks the name first and creates nothing.
    ASSERT_TRUE(program_->type("//input[@id='new-task-name']", "\n"));
    EXPECT_EQ(message_becomes("任务名不能为空"), "任务名不能为空");
    EXPECT_THAT(message_kind(), HasSubstr("error"));

    // The name is typed with surrounding spaces. The message, the card and the task folder below
    // all use the trimmed name.
    ASSERT_TRUE(program_->type("//input[@id='new-task-name']", "  照片 "));
    ASSERT_TRUE(program_->type("//input[@id='new-task-watch']", watch_.string()));
    ASSERT_TRUE(program_->type("//input[@id='new-task-output']", output_.string()));
    screenshot("new-task-form");
    // The trailing newline submits the form from the output field.
    ASSERT_TRUE(program_->type("//input[@id='new-task-output']", output_.string() + "\n"));

    const std::string created = "已创建任务「照片」，默认脚本已生成，点「编辑脚本」修改处理逻辑";
    EXPECT_EQ(message_becomes(created), created);
    EXPECT_THAT(message_kind(), HasSubstr("ok"));
    EXPECT_TRUE(gone("//*[@data-test='new-task-form']"));
    EXPECT_FALSE(program_->find(card("照片")).empty());
    EXPECT_EQ(program_->wait_for_text(kCount, "任务 1/1"), "任务 1/1");
    const std::string folders = program_->find(card("照片") + "//*[@data-test='folders']");
    // The card shows the watch folder and the output folder joined by an arrow.
    EXPECT_EQ(program_->property(folders, "textContent"), watch_.string() + " → " + output_.string());
    const std::string stored = read_text(data_ / "tasks" / "照片" / "task.toml");
    EXPECT_THAT(stored, HasSubstr(watch_.string()));
    EXPECT_THAT(stored, HasSubstr(output_.string()));
    EXPECT_TRUE(fs::exists(data_ / "tasks" / "照片" / "script.lua"));
    screenshot("tasks-created");
}

// First an unfinished script, which must be refused and leave the stored file and the card
// untouched. Then a valid one, which must be stored.
TEST_F(PageWindow, SavesOnlyAScriptThatPassesValidation) {
    write_task(data_, {"photos", watch_, output_, kSaveScript});
    const fs::path script = data_ / "tasks" / "photos" / "script.lua";
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_TRUE(program_->click(card("photos") + button("编辑脚本")));
    const std::string editor = "//textarea[@data-test='editor-text']";
    const std::string editor_id = program_->find(editor);
    ASSERT_FALSE(editor_id.empty());
    // The editor fills asynchronously, so the test waits until it holds the stored script before
    // typing.
    EXPECT_TRUE(eventually([&] { return program_->property(editor_id, "value") == kSaveScript; }, kDeadline));

    ASSERT_TRUE(program_->type(editor, "function on_file(file)\n  return {\n"));
    ASSERT_TRUE(program_->click(button("校验")));
    ASSERT_TRUE(eventually([&] { return !message().empty(); }, kDeadline));
    EXPECT_THAT(message_kind(), HasSubstr("error"));
    // A refusal carries no task-name prefix, which only the saved message has.
    EXPECT_THAT(message(), Not(StartsWith("任务「photos」")));
    EXPECT_EQ(read_text(script), kSaveScript) << "a refused script is not stored";
    EXPECT_TRUE(program_->find_all(card("photos") + "//*[@data-test='script-error']").empty());
    screenshot("editor-refused");

    ASSERT_TRUE(program_->type(editor, kWebpScript));
    ASSERT_TRUE(program_->click(button("校验")));
    const std::string saved = "任务「photos」脚本已保存并通过校验";
    EXPECT_EQ(message_becomes(saved), saved);
    EXPECT_EQ(read_text(script), kWebpScript);
    // The editor stays open on the saved text until it is cancelled.
    ASSERT_TRUE(program_->click(button("取消")));
    EXPECT_TRUE(gone(editor));
}

TEST_F(PageWindow, StartedEngineProcessesAPhotoIntoTheHistoryAndTheLog) {
    write_task(data_, {"photos", watch_, output_, kSaveScript});
    ASSERT_NO_FATAL_FAILURE(open_window());
    EXPECT_EQ(program_->text(kBadge), "已停止");
    // After a start, the badge changes and the start button gives way to pause and stop.
    ASSERT_TRUE(program_->click(button("启动")));
    EXPECT_EQ(program_->wait_for_text(kBadge, "运行中"), "运行中");
    EXPECT_FALSE(program_->find(button("暂停")).empty());
    EXPECT_FALSE(program_->find(button("停止")).empty());
    screenshot("tasks-running");

    // A name that would be markup if the page ever rendered texts as HTML.
    const std::string name = "<img src=x onerror=alert(1)>.jpg";
    // Copying into the watch folder triggers the save script. The wait up to 60s for a same-named
    // output, and the log is printed if it never appears.
    copy_in(photo_files().front(), watch_ / name);
    ASSERT_TRUE(eventually([&] { return fs::exists(output_ / name); }, 60s)) << read_text(data_ / "ferro_win.log");

    ASSERT_TRUE(program_->click(button("历史")));
    const std::string row = "//tr[@data-test='history-row']";
    // The history may not yet hold the row when the tab opens, so each poll that finds none
    // presses refresh and tries again.
    ASSERT_TRUE(eventually(
        [&] {
            if (!program_->find_all(row).empty()) return true;
            program_->click(button("刷新"));
            return false;
        },
        30s));
    EXPECT_EQ(program_->find_all(row).size(), 1u);
    // Column 2 is the task, columns 3 and 4 are the input and output names, and column 7 is the
    // status. The missing img proves the markup-like name was shown as text.
    EXPECT_EQ(program_->text(row + "/td[2]"), "photos");
    EXPECT_EQ(program_->text(row + "/td[3]"), name);
    EXPECT_EQ(program_->text(row + "/td[4]"), name);
    EXPECT_EQ(program_->text(row + "/td[7]"), "ok");
    EXPECT_TRUE(program_->find_all(row + "//img").empty());
    screenshot("history");

    ASSERT_TRUE(program_->click(button("日志")));
    const std::string log = "//*[@data-test='log']";
    // The log view is polled until a completion line appears, then must name the processed file.
    ASSERT_TRUE(eventually([&] { return program_->text(log).find("处理完成: ") != std::string::npos; }, kDeadline));
    EXPECT_THAT(program_->text(log), HasSubstr(name));
    screenshot("log");

    ASSERT_TRUE(program_->click(button("停止")));
    EXPECT_EQ(program_->wait_for_text(kBadge, "已停止"), "已停止");
    EXPECT_FALSE(program_->find(button("启动")).empty());
}

TEST_F(PageWindow, WhileFerrowinWatchRunsTheBadgeSaysExternalAndStartIsDisabled) {
    // The canary task's load in the log proves that ferrowin watch is running on the data folder
    // before the window opens.
    const fs::path canary = write_canary_task(data_, session_.dir());
    CliProcess watch({"watch"}, {"FERRO_WIN_DATA_DIR=" + data_.string(), "FERRO_WIN_CONFIG=" + config_.string()},
                     session_.dir());
    ASSERT_TRUE(eventually([&] { return loads_in(read_text(data_ / "ferro_win.log"), canary) >= 1; }, 30s))
        << watch.out() << watch.err();

    ASSERT_NO_FATAL_FAILURE(open_window());
    EXPECT_EQ(program_->wait_for_text(kBadge, "外部运行"), "外部运行");
    EXPECT_EQ(program_->text("//*[contains(@class, 'engine-hint')]"), "引擎由 ferrowin watch 运行中");
    const std::string start = program_->find(button("启动"));
    ASSERT_FALSE(start.empty());
    // Start is shown but reports itself disabled, and stop is absent, because the engine belongs
    // to the other process.
    EXPECT_EQ(program_->get("/element/" + start + "/enabled"), false);
    EXPECT_TRUE(program_->find_all(button("停止")).empty());
    screenshot("external");

    // Once it has ended, a fresh page offers the start again.
    watch.signal(SIGINT);
    // SIGINT must end ferrowin watch with status 0. The page is then reloaded through the driver's
    // refresh so that it asks for the status again.
    ASSERT_EQ(watch.wait_for_exit(30s), 0) << watch.err();
    program_->post("/refresh");
    EXPECT_EQ(program_->wait_for_text(kBadge, "已停止"), "已停止");
    EXPECT_TRUE(eventually(
        [&] { return program_->get("/element/" + program_->find(button("启动")) + "/enabled") == true; }, kDeadline));
}

// Two legacy tasks, the second disabled, in the old single-file format.
constexpr std::string_view kLegacyTasks =
    "[general]\n"
    "workers = 2\n"
    "\n"
    "[[tasks]]\n"
    "name = \"first\"\n"
    "watch = \"/photos/in\"\n"
    "[[tasks.rules]]\n"
    "match = { ext = [\"JPG\"] }\n"
    "actions = [{ type = \"convert\", format = \"webp\", quality = 80 }]\n"
    "\n"
    "[[tasks]]\n"
    "name = \"second\"\n"
    "watch = \"/photos/other\"\n"
    "enabled = false\n";

// The banner counts the legacy tasks. After migrating, the count reads 1/2 because the disabled
// second task is listed but not counted as enabled. The backup sits at the configuration path plus
// .bak.
TEST_F(PageWindow, MigratesEveryLegacyTaskAndTheBannerGoes) {
    write_text(config_, kLegacyTasks);
    ASSERT_NO_FATAL_FAILURE(open_window());
    const std::string offer = "检测到 2 个旧版任务（ferro_win.toml 旧格式），请迁移为脚本任务";
    EXPECT_EQ(program_->wait_for_text(kBanner + "/span", offer), offer);
    screenshot("banner");
    ASSERT_TRUE(program_->click(button("立即迁移")));

    const std::string done = "已迁移 2 个旧版任务为脚本任务";
    EXPECT_EQ(message_becomes(done), done);
    EXPECT_THAT(message_kind(), HasSubstr("ok"));
    EXPECT_TRUE(gone(kBanner));
    EXPECT_FALSE(program_->find(card("first")).empty());
    EXPECT_FALSE(program_->find(card("second")).empty());
    EXPECT_EQ(program_->wait_for_text(kCount, "任务 1/2"), "任务 1/2");
    EXPECT_EQ(read_text(config_.string() + ".bak"), kLegacyTasks);
    EXPECT_THAT(read_text(config_), Not(HasSubstr("[[tasks]]")));
    screenshot("migrated");
}

// A task folder named "second" already exists, so only "first" migrates. The message is a warning
// listing the skip, while the banner still counts two tasks. The configuration and the missing
// backup show that nothing was rewritten.
TEST_F(PageWindow, MigrationThatSkipsATaskWarnsAndTheBannerStays) {
    write_text(config_, kLegacyTasks);
    write_task(data_, {"second", watch_, output_, kSaveScript});
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_FALSE(program_->find(kBanner).empty());
    ASSERT_TRUE(program_->click(button("立即迁移")));

    std::string shown;
    ASSERT_TRUE(eventually([&] { return (shown = message()).starts_with("迁移完成："); }, kDeadline)) << shown;
    EXPECT_THAT(shown, StartsWith("迁移完成：成功 1 个，跳过 1 个：\nsecond（"));
    EXPECT_THAT(message_kind(), HasSubstr("warn"));
    EXPECT_FALSE(program_->find(card("first")).empty());
    EXPECT_THAT(program_->text(kBanner), HasSubstr("检测到 2 个旧版任务"));
    EXPECT_EQ(read_text(config_), kLegacyTasks);
    EXPECT_FALSE(fs::exists(config_.string() + ".bak"));
    screenshot("migration-skipped");
}

// Deleting asks for confirmation every time. Answering no keeps both the card and the files.
// Answering yes removes the whole task folder and brings back the empty state.
TEST_F(PageWindow, DeletesATaskOnlyWhenTheQuestionIsAnsweredYes) {
    write_task(data_, {"photos", watch_, output_, kSaveScript});
    const fs::path folder = data_ / "tasks" / "photos";
    ASSERT_NO_FATAL_FAILURE(open_window());
    const std::string question = "确定删除任务「photos」？整个任务目录（含脚本）将被删除。";

    ASSERT_TRUE(program_->click(card("photos") + button("删除")));
    EXPECT_EQ(program_->dialog_text(), question);
    program_->answer_dialog(false);
    EXPECT_FALSE(program_->find(card("photos")).empty());
    EXPECT_TRUE(fs::exists(folder / "script.lua"));

    ASSERT_TRUE(program_->click(card("photos") + button("删除")));
    EXPECT_EQ(program_->dialog_text(), question);
    program_->answer_dialog(true);
    EXPECT_TRUE(gone(card("photos")));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(program_->wait_for_text(kCount, "任务 0/0"), "任务 0/0");
    EXPECT_FALSE(program_->find("//*[@data-test='no-tasks']").empty());
}

// A chat service that answers the connection probe with "pong", a request
// holding "坏" with a script that fails validation, and any other with a
// fenced valid script.
constexpr std::string_view kGenerated = "function on_file(file)\n  return { { op = \"save\" } }\nend";

// Parsing with exceptions off turns a body that is not JSON into a value that is not an object, so
// asked stays empty and a fenced script is returned. The check for "坏" runs last and overrides
// both other answers. For example, "ping" gets "pong", and "坏的脚本" gets the unfinished "function
// on_file(".
std::string chat_answer(const httplib::Request& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    std::string asked;
    if (body.is_object() && body.contains("messages")) asked = body["messages"].back().value("content", "");
    std::string content = asked == "ping" ? "pong" : fmt::format("```lua\n{}\n```", kGenerated);
    if (asked.find("坏") != std::string::npos) content = "function on_file(";
    // The reply is shaped like a chat completion, with the text at choices[0].message.content.
    return Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

// asked counts requests to the service: one from the connection test and one from each of the two
// generations, so the total reaches 3. The dry run sends none.
TEST_F(PageWindow, AiSettingsConnectionTestAndGenerationAgainstALoopbackService) {
    LoopbackServer service;
    std::atomic<int> asked = 0;
    service.routes().Post("/v1/chat/completions", [&](const httplib::Request& request, httplib::Response& response) {
        ++asked;
        response.set_content(chat_answer(request), "application/json");
    });
    write_task(data_, {"photos", watch_, output_, kSaveScript});
    copy_in(photo_files().front(), watch_ / "sample.jpg");
    ASSERT_NO_FATAL_FAILURE(open_window());

    ASSERT_TRUE(program_->click(button("设置")));
    const std::string base = "//input[@id='ai-base']";
    const std::string base_id = program_->find(base);
    ASSERT_FALSE(base_id.empty());
    // Before editing, the base address field holds the program's default, which shows the stored
    // settings have loaded.
    EXPECT_TRUE(
        eventually([&] { return program_->property(base_id, "value") == "https://api.openai.com/v1"; }, kDeadline));
    ASSERT_TRUE(program_->type(base, service.url("/v1")));
    ASSERT_TRUE(program_->type("//input[@id='ai-key']", "sk-window-test"));
    ASSERT_TRUE(program_->type("//input[@id='ai-model']", "m-1"));
    screenshot("settings");
    ASSERT_TRUE(program_->click("//form" + button("保存")));
    EXPECT_EQ(message_becomes("设置已保存"), "设置已保存");
    const std::string stored = read_text(data_ / "ai_settings.toml");
    EXPECT_THAT(stored, HasSubstr(service.url("/v1")));
    // The settings file must hold the base address but not the key that was typed.
    EXPECT_THAT(stored, Not(HasSubstr("sk-window-test")));

    ASSERT_TRUE(program_->click(button("测试连接")));
    EXPECT_EQ(message_becomes("连接成功，模型回复：pong"), "连接成功，模型回复：pong");
    EXPECT_EQ(asked, 1);

    ASSERT_TRUE(program_->click(button("任务")));
    ASSERT_TRUE(program_->click(card("photos") + button("编辑脚本")));
    ASSERT_TRUE(program_->click(button("AI 生成")));
    const std::string preview = "//textarea[@id='generated-preview']";

    // A reply that fails validation lands in the preview with the reason.
    ASSERT_TRUE(program_->type("//textarea[@id='ai-request']", "坏的脚本"));
    ASSERT_TRUE(program_->click(button("生成")));
    std::string shown;
    // A reply that fails validation is still shown unchanged in the preview, with a message that
    // opens with the validation failure.
    ASSERT_TRUE(eventually([&] { return (shown = message()).starts_with("生成内容未通过校验："); }, 60s)) << shown;
    EXPECT_THAT(shown, HasSubstr("生成内容已放入预览框，可修改后「应用」，或复制去追问"));
    const std::string preview_id = program_->find(preview);
    ASSERT_FALSE(preview_id.empty());
    EXPECT_EQ(program_->property(preview_id, "value"), "function on_file(");

    ASSERT_TRUE(program_->type("//textarea[@id='ai-request']", "只保存，不转换"));
    ASSERT_TRUE(program_->click(button("生成")));
    // The second reply arrives inside a lua fence. The preview must show only the script between
    // the fences.
    ASSERT_TRUE(eventually([&] { return program_->property(program_->find(preview), "value") == kGenerated; }, 60s));
    ASSERT_TRUE(program_->click(button("试跑")));
    ASSERT_TRUE(eventually([&] { return !program_->find_all("//*[@data-test='dry-run-lines']/li").empty(); }, 60s))
        << message();
    screenshot("generated-preview");
    // Neither generating nor the dry run writes the task's script.
    EXPECT_EQ(read_text(data_ / "tasks" / "photos" / "script.lua"), kSaveScript) << "nothing stored before 应用";

    // Only applying stores the previewed script, after it passes validation, and then the preview
    // closes.
    ASSERT_TRUE(program_->click(button("应用")));
    const std::string applied = "已应用：生成脚本已保存并通过校验";
    EXPECT_EQ(message_becomes(applied), applied);
    EXPECT_EQ(read_text(data_ / "tasks" / "photos" / "script.lua"), kGenerated);
    EXPECT_TRUE(gone(preview));
    EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace ferrowin::test
