// The real window driven through WebKitWebDriver: the embedded page, one
// command round trip through the shell interface, the engine started from the
// page running on while the window is hidden, the tray's pause and quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "../../ferrowin-core/tests/support/engine_test_support.hpp"
#include "ferrowin/core/engine_lock.hpp"
#include "support/desktop_session.hpp"

namespace ferrowin::test {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

// A loopback port nobody listens on right now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Plain W3C WebDriver over HTTP; texts are sent as they are, not \u-escaped.
class WebDriver {
public:
    explicit WebDriver(int port) : client_("127.0.0.1", port) {
        client_.set_read_timeout(60, 0);
        client_.set_connection_timeout(5, 0);
    }

    bool ready() {
        auto response = client_.Get("/status");
        return response && response->status == 200;
    }

    // The answer's "value", or null after a failed request.
    Json post(const std::string& path, const Json& body) {
        auto response = client_.Post(path, body.dump(-1, ' ', false), "application/json");
        if (!response) return Json();
        return Json::parse(response->body, nullptr, false).value("value", Json());
    }
    Json get(const std::string& path) {
        auto response = client_.Get(path);
        if (!response) return Json();
        return Json::parse(response->body, nullptr, false).value("value", Json());
    }
    void remove(const std::string& path) { client_.Delete(path); }

private:
    httplib::Client client_;
};

class DesktopWebDriver : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data_ / "tasks");
        fs::create_directories(watch_);
        write_task(data_, {"photos", watch_, session_.dir() / "out", kSaveScript});
        const int port = free_port();
        driver_process_ = session_.spawn(
            {"WebKitWebDriver", "--port=" + std::to_string(port)},
            {"FERRO_WIN_DATA_DIR=" + data_.string(), "FERRO_WIN_CONFIG=" + (session_.dir() / "ferro_win.toml").string(),
             "ONDRAVEL_AUTOMATION=1"});
        driver_ = std::make_unique<WebDriver>(port);
        ASSERT_TRUE(eventually([&] { return driver_->ready(); })) << driver_process_->out();
        const Json session = driver_->post(
            "/session",
            {{"capabilities",
              {{"alwaysMatch",
                {{"webkitgtk:browserOptions", {{"binary", ONDRAVEL_PROGRAM}, {"args", Json::array()}}}}}}}});
        ASSERT_TRUE(session.contains("sessionId")) << session.dump() << driver_process_->out();
        base_ = "/session/" + session["sessionId"].get<std::string>();
    }

    void TearDown() override {
        if (!base_.empty() && !quit_) driver_->remove(base_);
    }

    // Runs `ondravel.invoke(name, args)` in the page: {"ok": answer} or {"error": text}.
    Json invoke(const std::string& name, const Json& args = Json::object()) {
        const std::string script =
            "const done = arguments[arguments.length - 1];"
            "window.ondravel.invoke(arguments[0], arguments[1])"
            ".then((answer) => done({ok: answer}), (error) => done({error: String(error)}));";
        return driver_->post(base_ + "/execute/async", {{"script", script}, {"args", {name, args}}});
    }

    std::string status_text() {
        const Json element = driver_->post(base_ + "/element", {{"using", "css selector"}, {"value", "#status"}});
        if (!element.is_object() || element.empty()) return {};
        const std::string id = element.begin().value().get<std::string>();
        const Json text = driver_->get(base_ + "/element/" + id + "/text");
        return text.is_string() ? text.get<std::string>() : std::string();
    }

    ToolRun action(const std::string& name, const std::string& method = "org.gtk.Actions.Activate") {
        return session_.application_action(ONDRAVEL_APP_ID, name, method);
    }

    DesktopSession session_{{.window_manager = true, .tray_watcher = false}};
    fs::path data_ = session_.dir() / "data";
    fs::path watch_ = session_.dir() / "in";
    std::unique_ptr<ChildProcess> driver_process_;
    std::unique_ptr<WebDriver> driver_;
    std::string base_;
    bool quit_ = false;
};

TEST_F(DesktopWebDriver, DrivesTheEmbeddedPageAndTheEngineBehindIt) {
    // The driver keeps the program's own page: no navigation of its own.
    EXPECT_EQ(driver_->get(base_ + "/url"), "ondravel://app/index.html");
    std::string shown;
    ASSERT_TRUE(eventually([&] {
        return (shown = status_text()).find("\"engine\": \"stopped\"") != std::string::npos;
    })) << shown;

    EXPECT_EQ(invoke("get_status")["ok"]["engine"], "stopped");
    EXPECT_EQ(invoke("frobnicate")["error"], "未知命令: frobnicate");
    EXPECT_EQ(invoke("set_paused", {{"paused", "yes"}})["error"], "命令 set_paused 的参数 paused 无效：需要布尔值");
    EXPECT_EQ(invoke("start_engine")["ok"], "running");

    // Links elsewhere are refused: the page stays the program's own.
    driver_->post(base_ + "/execute/sync",
                  {{"script", "location.href = 'data:text/html,elsewhere';"}, {"args", Json::array()}});
    driver_->post(base_ + "/execute/sync",
                  {{"script", "window.open('https://example.com/');"}, {"args", Json::array()}});
    EXPECT_EQ(driver_->get(base_ + "/url"), "ondravel://app/index.html");
    EXPECT_EQ(driver_->get(base_ + "/window/handles").size(), 1u);

    const Json shot = driver_->get(base_ + "/screenshot");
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
    quit_ = true;
    EXPECT_TRUE(eventually([&] { return core::acquire_engine_lock(data_).has_value(); }));
    EXPECT_NE(read_text(data_ / "ferro_win.log").find("退出信号，引擎停止"), std::string::npos);
}

}  // namespace
}  // namespace ferrowin::test
