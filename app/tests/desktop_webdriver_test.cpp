// The real window driven through WebKitWebDriver: the embedded page, one
// command round trip through the shell interface, the engine started from the
// page running on while the window is hidden, the tray's pause and quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "../../ferrowin-core/tests/support/engine_test_support.hpp"
#include "ferrowin/core/engine_lock.hpp"
#include "support/desktop_session.hpp"
#include "support/webdriver.hpp"

namespace ferrowin::test {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

class DesktopWebDriver : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data_ / "tasks");
        fs::create_directories(watch_);
        write_task(data_, {"photos", watch_, session_.dir() / "out", kSaveScript});
        driver_ = std::make_unique<WebDriverSession>(
            session_, ONDRAVEL_PROGRAM,
            std::vector<std::string>{"FERRO_WIN_DATA_DIR=" + data_.string(),
                                     "FERRO_WIN_CONFIG=" + (session_.dir() / "ferro_win.toml").string()});
        ASSERT_TRUE(driver_->open());
    }

    Json invoke(const std::string& name, const Json& args = Json::object()) { return driver_->invoke(name, args); }

    std::string status_text() {
        const Json element = driver_->post("/element", {{"using", "css selector"}, {"value", "#status"}});
        if (!element.is_object() || element.empty()) return {};
        const std::string id = element.begin().value().get<std::string>();
        const Json text = driver_->get("/element/" + id + "/text");
        return text.is_string() ? text.get<std::string>() : std::string();
    }

    ToolRun action(const std::string& name, const std::string& method = "org.gtk.Actions.Activate") {
        return session_.application_action(ONDRAVEL_APP_ID, name, method);
    }

    DesktopSession session_{{.window_manager = true, .tray_watcher = false}};
    fs::path data_ = session_.dir() / "data";
    fs::path watch_ = session_.dir() / "in";
    std::unique_ptr<WebDriverSession> driver_;
};

TEST_F(DesktopWebDriver, DrivesTheEmbeddedPageAndTheEngineBehindIt) {
    // The driver keeps the program's own page: no navigation of its own.
    EXPECT_EQ(driver_->get("/url"), "ondravel://app/index.html");
    std::string shown;
    ASSERT_TRUE(eventually([&] {
        return (shown = status_text()).find("\"engine\": \"stopped\"") != std::string::npos;
    })) << shown;

    EXPECT_EQ(invoke("get_status")["ok"]["engine"], "stopped");
    EXPECT_EQ(invoke("frobnicate")["error"], "未知命令: frobnicate");
    EXPECT_EQ(invoke("set_paused", {{"paused", "yes"}})["error"], "命令 set_paused 的参数 paused 无效：需要布尔值");
    EXPECT_EQ(invoke("start_engine")["ok"], "running");

    // Links elsewhere are refused: the page stays the program's own.
    driver_->execute("location.href = 'data:text/html,elsewhere';");
    driver_->execute("window.open('https://example.com/');");
    EXPECT_EQ(driver_->get("/url"), "ondravel://app/index.html");
    EXPECT_EQ(driver_->get("/window/handles").size(), 1u);

    const Json shot = driver_->get("/screenshot");
    ASSERT_TRUE(shot.is_string());
    EXPECT_TRUE(shot.get<std::string>().starts_with("iVBORw0KGgo")) << "a PNG in Base64";

    // Closed to the tray, the engine goes on.
    const std::vector<std::string> windows = session_.visible_windows("Ondravel");
    ASSERT_EQ(windows.size(), 1u);
    session_.run({"wmctrl", "-i", "-c", windows.front()});
    ASSERT_TRUE(eventually([&] { return session_.visible_windows("Ondravel").empty(); }));
    // start_engine answered once the watchers were in place.
    write_text(watch_ / "note.txt", "arrived while hidden");
    EXPECT_TRUE(eventually([&] { return fs::exists(session_.dir() / "out" / "note.txt"); }, 30s))
        << read_text(data_ / "ferro_win.log");

    // The tray's pause item flips the running engine and is relabelled.
    EXPECT_EQ(action("pause").status, 0);
    EXPECT_THAT(action("pause", "org.gtk.Actions.Describe").out, HasSubstr("恢复监控"));
    EXPECT_EQ(action("pause").status, 0);
    EXPECT_THAT(action("pause", "org.gtk.Actions.Describe").out, HasSubstr("暂停监控"));

    // Quit stops the engine before the program ends.
    EXPECT_EQ(action("quit").status, 0);
    driver_->end(true);
    EXPECT_TRUE(eventually([&] { return core::acquire_engine_lock(data_).has_value(); }));
    EXPECT_NE(read_text(data_ / "ferro_win.log").find("退出信号，引擎停止"), std::string::npos);
}

}  // namespace
}  // namespace ferrowin::test
