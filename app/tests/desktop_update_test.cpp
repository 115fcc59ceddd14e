// The updater and the AI commands through the real window: the page's shell
// interface against a loopback update feed signed with the real minisign,
// installing over a copy of the program, then restarting into what it
// installed; the AI settings and connection test against a loopback service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ferrowin/core/engine_lock.hpp"
#include "support/desktop_session.hpp"
#include "support/loopback_http.hpp"
#include "support/update_feed.hpp"
#include "support/webdriver.hpp"

namespace ferrowin::test {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The processes running `program` right now.
std::vector<int> processes_running(const fs::path& program) {
    // Scans /proc for numeric entries and compares each /proc/<pid>/exe link with program; a
    // process that has gone or cannot be read sets ec and yields an empty path, which never
    // matches.
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Skips entries such as "self" or "sys"; "1234" passes and is parsed with stoi.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) == program) found.push_back(std::stoi(name));
    }
    return found;
}

// The running child processes of `pid` (the program's web processes); ended
// ones that nobody has waited for yet have no command line and do not count.
std::set<int> children_of(int pid) {
    std::set<int> found;
    std::error_code ec;
    // Each thread of pid lists its own children, so the loop reads the children file of every task
    // entry and the set merges duplicates; with ec, a pid that has gone gives an empty loop.
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::istringstream list(read_text(task.path() / "children"));
        for (int child = 0; list >> child;) {
            if (!read_text(fs::path("/proc") / std::to_string(child) / "cmdline").empty()) found.insert(child);
        }
    }
    return found;
}

class DesktopUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data_);
        // The copy's bytes are saved before anything runs, so a refused install can be shown to
        // have left the file untouched.
        program_bytes_ = read_bytes(program_);
    }

    void open_window(const std::string& program, std::vector<std::string> env) {
        env.push_back("FERRO_WIN_DATA_DIR=" + data_.string());
        env.push_back("FERRO_WIN_CONFIG=" + (root_ / "ferro_win.toml").string());
        // The data and config variables come after the caller's own; assigning driver_ destroys
        // any window opened before.
        driver_ = std::make_unique<DrivenProgram>(session_, std::move(env), program);
    }

    // {"ok": answer} or {"error": text} of window.ondravel.checkUpdate().
    Json check_update() {
        // WebDriver passes the completion callback as the last argument, and both resolution and
        // rejection are turned into JSON, so a rejected promise reaches the test as data instead
        // of a script error.
        return driver_->run_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.ondravel.checkUpdate().then((a) => done({ok: a}), (e) => done({error: String(e)}));");
    }

    // {"ok": true} or {"error": text}, with "events" as the page saw them.
    Json download_and_install() {
        // events gathers every progress callback and is returned in both branches, so a failed
        // install still shows how far the download got.
        return driver_->run_async_script(
            "const done = arguments[arguments.length - 1]; const events = [];"
            "window.ondravel.downloadAndInstall((e) => events.push(e))"
            ".then(() => done({ok: true, events}), (e) => done({error: String(e), events}));");
    }

    DesktopSession session_{{.window_manager = true, .tray_watcher = false}};
    fs::path root_ = session_.dir();
    fs::path data_ = root_ / "data";
    // Updates are installed over a copy under root_/bin, so the built program itself is never
    // overwritten.
    fs::path program_ = copy_of_program(root_ / "bin");
    std::vector<std::uint8_t> program_bytes_;
    UpdateFeed feed_{root_};
    // Members are destroyed in reverse order, so driver_ goes first and the window closes while
    // the feed still serves.
    std::unique_ptr<DrivenProgram> driver_;  // last: the window goes before the feed
};

TEST_F(DesktopUpdate, ChecksInstallsAndRestartsIntoTheUpdate) {
    const fs::path marker = root_ / "marker";
    std::vector<std::string> env = feed_.environment();
    env.push_back("UPDATE_STUB_MARKER=" + marker.string());
    open_window(program_.string(), env);
    ASSERT_TRUE(driver_->started());
    const std::vector<int> running = processes_running(program_);
    // Exactly one process runs the copy; its pid is kept to show the restart happens in that same
    // process.
    ASSERT_EQ(running.size(), 1u);

    feed_.publish("0.4.0", feed_.package_signature());
    // A feed offering 0.4.0 makes the check answer null, no update, and install then refuses
    // because nothing was offered.
    EXPECT_EQ(check_update(), Json({{"ok", nullptr}}));
    EXPECT_EQ(download_and_install()["error"], "没有可安装的更新，请先检查更新");

    // A signature over other bytes: downloaded, refused, nothing installed.
    write_text(root_ / "other", "other bytes");
    // The signature covers other bytes, so the downloaded package fails verification: the error
    // starts with the invalid-signature text, the events still end with Finished, the copy is
    // unchanged and no temporary file is left beside it.
    feed_.publish("0.6.0", sign(feed_.keys(), root_ / "other"));
    EXPECT_EQ(check_update(), Json::parse(R"({"ok":{"version":"0.6.0","notes":"修复若干问题",)"
                                          R"("date":"2026-12-01T08:00:00Z"}})"));
    Json refused = download_and_install();
    EXPECT_THAT(refused.value("error", ""), StartsWith("更新包签名无效: ")) << refused.dump();
    // The default array holding null means a reply without events compares null with Finished and
    // fails instead of throwing.
    EXPECT_EQ(refused.value("events", Json::array({nullptr})).back(), Json({{"event", "Finished"}})) << refused.dump();
    EXPECT_EQ(read_bytes(program_), program_bytes_);
    EXPECT_FALSE(fs::exists(program_.string() + ".ferrowin-tmp"));

    feed_.publish("0.6.0", feed_.package_signature());
    Json offered = check_update();
    ASSERT_EQ(offered["ok"]["version"], "0.6.0") << offered.dump() << driver_->driver_output();
    Json installed = download_and_install();
    ASSERT_EQ(installed.value("ok", false), true) << installed.dump();
    const Json& events = installed["events"];
    ASSERT_GE(events.size(), 3u);
    // Events must be Started with the content length, then only Progress, then Finished, and the
    // chunk lengths must add up to the package size, e.g. 65536 and 34464 for a 100000-byte
    // package.
    EXPECT_EQ(events.front(), Json({{"event", "Started"}, {"data", {{"contentLength", feed_.package().size()}}}}));
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i]["event"], "Progress") << events.dump();
        received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, feed_.package().size());
    EXPECT_EQ(events.back(), Json({{"event", "Finished"}}));
    EXPECT_EQ(read_bytes(program_), feed_.package());

    // The same process runs the installed program: the stand-in reports its id.
    driver_->run_script("window.ondravel.restart().catch((e) => { window.restartError = String(e); });");
    EXPECT_TRUE(eventually([&] { return !read_text(marker).empty(); }, 30s)) << driver_->driver_output();
    // The restarted program writes "new " and the pid recorded before the restart, which shows it
    // runs in the same process as the window that installed it.
    EXPECT_EQ(read_text(marker), "new " + std::to_string(running.front()) + "\n");
    driver_->ended();
}

TEST_F(DesktopUpdate, RestartStopsTheEngineAndRunsTheProgramAgainInTheSameProcess) {
    open_window(program_.string(), {});
    ASSERT_TRUE(driver_->started());
    const std::vector<int> running = processes_running(program_);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(driver_->invoke("start_engine"), Json({{"ok", "running"}}));
    // The web processes of the first run are recorded so the restart can be shown to replace every
    // one of them.
    const std::set<int> first_run = children_of(running.front());
    ASSERT_FALSE(first_run.empty());

    driver_->run_script("window.ondravel.restart().catch((e) => { window.restartError = String(e); });");
    driver_->ended();
    // The same process starts afresh: web processes of its own, none of the
    // first run's, and its window shown again.
    ASSERT_TRUE(eventually(
        [&] {
            // Within 30 s there must be children again, none of them from the first run, and
            // exactly one visible window.
            const std::set<int> now = children_of(running.front());
            return !now.empty() && std::ranges::none_of(now, [&](int c) { return first_run.contains(c); }) &&
                   session_.visible_windows("Ondravel").size() == 1;
        },
        30s))
        << driver_->driver_output();
    // The same single pid still runs the copy, so no new process took its place.
    EXPECT_EQ(processes_running(program_), running);
    EXPECT_THAT(read_text(data_ / "ferro_win.log"), HasSubstr("退出信号，引擎停止"));
    // The test can take the engine lock on the data folder itself, which shows the stopped engine
    // released it.
    EXPECT_TRUE(core::acquire_engine_lock(data_).has_value());

    // The restarted program holds the single-instance name: its tray actions answer.
    EXPECT_EQ(session_.application_action(ONDRAVEL_APP_ID, "quit").status, 0);
    // Quit through the application action ends every process running the copy.
    EXPECT_TRUE(eventually([&] { return processes_running(program_).empty(); }, 30s));
}

TEST_F(DesktopUpdate, WithoutAnAddressTheCheckSaysSo) {
    // An empty update base with a valid key gives the error that no update address is configured,
    // and install still refuses.
    open_window(ONDRAVEL_PROGRAM, {"ONDRAVEL_UPDATE_BASE=", "ONDRAVEL_UPDATE_PUBKEY=" + feed_.keys().public_setting()});
    ASSERT_TRUE(driver_->started());
    EXPECT_EQ(check_update(), Json({{"error", "未配置更新地址，无法检查更新"}}));
    EXPECT_EQ(download_and_install()["error"], "没有可安装的更新，请先检查更新");
}

TEST_F(DesktopUpdate, AiSettingsAndConnectionTestThroughTheWindow) {
    const std::string body = R"({"choices":[{"message":{"content":"pong"}}]})";
    // The loopback server answers every request with one fixed chat reply whose content is "pong",
    // and keeps each raw request for the checks below.
    RawHttpServer service([&](int socket, const std::atomic<bool>&) {
        RawHttpServer::send_text(socket, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: "
                                                     "close\r\n\r\n{}",
                                                     body.size(), body));
    });
    open_window(ONDRAVEL_PROGRAM, {});
    ASSERT_TRUE(driver_->started());

    // Before any save the settings are the defaults with an empty key.
    EXPECT_EQ(driver_->invoke("get_ai_settings"),
              Json::parse(R"({"ok":{"api_base":"https://api.openai.com/v1","api_key":"","model":"gpt-4o-mini"}})"));
    const Json settings = {{"api_base", service.url("/v1")}, {"api_key", "sk-窗口"}, {"model", "m-1"}};
    EXPECT_EQ(driver_->invoke("save_ai_settings_cmd", {{"s", settings}}), Json({{"ok", nullptr}}));
    // A string where the settings object belongs is refused with an error naming the command, the
    // argument and the type it expected.
    EXPECT_EQ(driver_->invoke("save_ai_settings_cmd", {{"s", "text"}}),
              Json({{"error", "命令 save_ai_settings_cmd 的参数 s 无效：需要struct AiSettings"}}));
    EXPECT_EQ(driver_->invoke("get_ai_settings"), Json({{"ok", settings}}));
    // The key comes back through the window but is not written into ai_settings.toml as plain
    // text.
    EXPECT_THAT(read_text(data_ / "ai_settings.toml"), Not(HasSubstr("sk-窗口")));

    // The connection test makes exactly one request, carries the saved key in a Bearer header, and
    // returns the reply's content.
    EXPECT_EQ(driver_->invoke("test_ai_connection"), Json({{"ok", "pong"}}));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_THAT(service.requests()[0], HasSubstr("\r\nAuthorization: Bearer sk-窗口\r\n"));
}

}  // namespace
}  // namespace ferrowin::test
