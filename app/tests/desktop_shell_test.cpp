// The real `ondravel` under Xvfb with a window manager and a private session
// bus: the window's size, close to tray, the tray's click, a second launch
// and the tray's quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "support/desktop_session.hpp"

namespace ferrowin::test {
namespace {

using ::testing::HasSubstr;

// Title by which the session's visible windows of the program are found.
constexpr const char* kTitle = "Ondravel";

// Each test gets its own session with a window manager, so sizes and close requests are handled,
// and a tray watcher, so the program's tray item can register.
class DesktopProgram : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> launch() {
        // Data and config point into the session's folder, and no test here writes the config
        // file.
        return session_.spawn({ONDRAVEL_PROGRAM}, {"FERRO_WIN_DATA_DIR=" + (session_.dir() / "data").string(),
                                                   "FERRO_WIN_CONFIG=" + (session_.dir() / "ferro_win.toml").string()});
    }

    // The one visible window of the program, once it is there.
    std::string window() {
        std::vector<std::string> windows;
        // Assigning inside the predicate keeps the last list seen, so a failure reports how many
        // windows there were, and an empty list gives an empty id.
        EXPECT_TRUE(eventually([&] { return (windows = session_.visible_windows(kTitle)).size() == 1; }))
            << windows.size() << " windows";
        return windows.empty() ? std::string() : windows.front();
    }

    // A started program with its one window shown, its id in `id`.
    std::unique_ptr<ChildProcess> launch_shown(std::string& id) {
        auto program = launch();
        id = window();
        EXPECT_FALSE(id.empty()) << program->out();
        return program;
    }

    bool hidden() {
        // True once no window with the title is visible, within eventually's default wait.
        return eventually([&] { return session_.visible_windows(kTitle).empty(); });
    }

    ToolRun action(const std::string& name, const std::string& method = "org.gtk.Actions.Activate") {
        return session_.application_action(ONDRAVEL_APP_ID, name, method);
    }

    DesktopSession session_{{.window_manager = true, .tray_watcher = true}};
};

TEST_F(DesktopProgram, OpensAtItsSizeAndCannotBeMadeSmallerThanItsMinimum) {
    std::string id;
    auto program = launch_shown(id);
    ASSERT_FALSE(id.empty());
    // 920x660 is the opening size; a request for 300x200 ends at 720x480, the minimum, while
    // 1000x700 is granted as asked.
    EXPECT_EQ(session_.window_size(id), std::pair(920, 660));

    session_.run({"xdotool", "windowsize", id, "300", "200"});
    EXPECT_TRUE(eventually([&] { return session_.window_size(id) == std::pair(720, 480); }))
        << session_.window_size(id)->first << "x" << session_.window_size(id)->second;
    session_.run({"xdotool", "windowsize", id, "1000", "700"});
    EXPECT_TRUE(eventually([&] { return session_.window_size(id) == std::pair(1000, 700); }));
}

TEST_F(DesktopProgram, CloseHidesTheWindowAndTheTrayIconBringsItBack) {
    std::string id;
    auto program = launch_shown(id);
    ASSERT_FALSE(id.empty());
    // wmctrl -c asks the window manager to close the window; the window must disappear, and
    // wait_for_exit(500ms) returning false shows the program kept running.
    session_.run({"wmctrl", "-i", "-c", id});
    EXPECT_TRUE(hidden());
    EXPECT_FALSE(program->wait_for_exit(500ms)) << "closing the window ended the program";

    std::optional<std::string> item;
    // The tray item registers asynchronously, so the test polls the watcher for it; Activate at
    // 0,0 is the click, and it must bring back the same window id.
    ASSERT_TRUE(eventually([&] { return (item = session_.tray_item()).has_value(); })) << program->out();
    const ToolRun clicked =
        session_.bus_call(*item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"0", "0"});
    EXPECT_EQ(clicked.status, 0) << clicked.out;
    EXPECT_EQ(window(), id);

    const ToolRun title = session_.bus_call(*item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                                            {"org.kde.StatusNotifierItem", "Title"});
    EXPECT_THAT(title.out, HasSubstr("'Ondravel'"));
}

TEST_F(DesktopProgram, ASecondLaunchShowsTheFirstWindowAndEndsAtOnce) {
    std::string id;
    auto first = launch_shown(id);
    ASSERT_FALSE(id.empty());
    session_.run({"wmctrl", "-i", "-c", id});
    ASSERT_TRUE(hidden());

    // The second launch must end with 0 within 20 s after showing the hidden first window again,
    // while the first keeps running with one visible window.
    auto second = launch();
    EXPECT_EQ(second->wait_for_exit(20s), 0) << second->out();
    EXPECT_EQ(window(), id);
    EXPECT_FALSE(first->wait_for_exit(0ms));
    EXPECT_EQ(session_.visible_windows(kTitle).size(), 1u);
}

TEST_F(DesktopProgram, PauseWithoutAnEngineKeepsItsLabelAndQuitEndsWithZero) {
    auto program = launch();
    ASSERT_FALSE(window().empty()) << program->out();
    // Pause succeeds with no engine running, and the action's description still carries the pause
    // label.
    EXPECT_EQ(action("pause").status, 0);
    EXPECT_THAT(action("pause", "org.gtk.Actions.Describe").out, HasSubstr("暂停监控"));
    EXPECT_EQ(action("quit").status, 0);
    EXPECT_EQ(program->wait_for_exit(20s), 0) << program->out();
}

}  // namespace
}  // namespace ferrowin::test
