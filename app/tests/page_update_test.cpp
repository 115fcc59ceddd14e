// The self-update as the user sees it in the real window: the page's own
// check finds a newer version on a loopback feed, the overlay shows the
// download in progress and then the finished download, and the program file
// now holds the signed package. The views are saved as screenshots in the
// build folder to be looked at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/update_feed.hpp"
#include "support/webdriver.hpp"

namespace ferrowin::test {
namespace {

const std::string kOverlay = "//*[@data-test='update-overlay']";
const std::string kPhase = kOverlay + "//*[@data-test='phase']";

// Generous: the page waits a few seconds before its first check, and the
// sanitizer build runs this too.
constexpr auto kDeadline = 60s;

class PageUpdate : public ::testing::Test {
protected:
    void screenshot(const std::string& view) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        program_->screenshot(fs::path(ONDRAVEL_SCREENSHOT_DIR) / (std::string(test->name()) + "-" + view + ".png"));
    }
    // How much of the progress bar's track its fill covers as drawn now, in
    // percent: the fill slides, so this trails the figure shown beside it.
    std::string filled() {
        const Json share = program_->run_script(
            "const fill = document.querySelector(\"[data-test='update-overlay'] [data-test='fill']\");"
            "return `${Math.round(fill.getBoundingClientRect().width / fill.parentElement.clientWidth * 100)}%`;");
        return share.is_string() ? share.get<std::string>() : share.dump();
    }

    DesktopSession session_{{.window_manager = true, .tray_watcher = false}};
    fs::path root_ = session_.dir();
    fs::path program_file_ = copy_of_program(root_ / "bin");
    UpdateFeed feed_{root_};
    std::unique_ptr<DrivenProgram> program_;  // last: the window goes before the feed
};

TEST_F(PageUpdate, PagesOwnCheckDownloadsTheSignedPackageWithProgressThenOffersTheRestart) {
    const std::vector<std::uint8_t> old_bytes = read_bytes(program_file_);
    feed_.publish("0.6.0", feed_.package_signature());
    // Half the package, then nothing until the test has seen the progress.
    const std::size_t half = feed_.package().size() / 2;
    feed_.hold_after(half);
    const std::string percent = std::to_string(std::min<std::size_t>(99, half * 100 / feed_.package().size()));

    std::vector<std::string> env = feed_.environment();
    env.push_back("FERRO_WIN_DATA_DIR=" + (root_ / "data").string());
    env.push_back("FERRO_WIN_CONFIG=" + (root_ / "ferro_win.toml").string());
    program_ = std::make_unique<DrivenProgram>(session_, env, program_file_.string());
    ASSERT_TRUE(program_->started());

    ASSERT_FALSE(program_->find(kOverlay, kDeadline).empty()) << program_->driver_output();
    EXPECT_EQ(program_->wait_for_text(kOverlay + "//h2", "发现新版本 0.6.0"), "发现新版本 0.6.0");
    const std::string current = "当前版本 " ONDRAVEL_VERSION "，下载完成后重启应用即可完成更新";
    EXPECT_EQ(program_->wait_for_text("(" + kOverlay + "//p)[1]", current), current);
    const std::string downloading = "正在下载… " + percent + "%";
    EXPECT_EQ(program_->wait_for_text(kPhase, downloading, kDeadline), downloading);
    EXPECT_TRUE(eventually([&] { return filled() == percent + "%"; }, kDeadline)) << filled();
    EXPECT_TRUE(program_->find_all(kOverlay + "//button").empty()) << "nothing to press while downloading";
    EXPECT_EQ(read_bytes(program_file_), old_bytes);
    screenshot("downloading");

    feed_.release();
    EXPECT_EQ(program_->wait_for_text(kPhase, "下载完成", kDeadline), "下载完成");
    EXPECT_EQ(program_->text(kOverlay + "//button"), "立即重启");
    EXPECT_TRUE(eventually([&] { return filled() == "100%"; }, kDeadline)) << filled();
    EXPECT_EQ(program_->text(kOverlay + "//h2"), "发现新版本 0.6.0");
    EXPECT_EQ(read_bytes(program_file_), feed_.package());
    EXPECT_FALSE(fs::exists(program_file_.string() + ".ferrowin-tmp"));
    screenshot("ready");
}

}  // namespace
}  // namespace ferrowin::test
