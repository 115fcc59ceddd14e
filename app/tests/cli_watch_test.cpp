// `ferrowin watch` as a child process: the whole engine with its signals,
// its lock and what a hard kill leaves behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "../../ferrowin-core/tests/support/engine_test_support.hpp"
#include "ferrowin/imaging/decode.hpp"
#include "support/cli_process.hpp"

namespace ferrowin::test {
namespace {

class CliWatch : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data_ / "tasks");
        canary_ = write_canary_task(data_, root_.path());
    }

    std::unique_ptr<CliProcess> launch(const fs::path& config = {}) {
        return std::make_unique<CliProcess>(
            std::vector<std::string>{"watch"},
            std::vector<std::string>{
                "FERRO_WIN_DATA_DIR=" + data_.string(),
                "FERRO_WIN_CONFIG=" + (config.empty() ? (root_.path() / "absent.toml") : config).string()},
            root_.path());
    }

    std::string log() const { return read_text(data_ / "ferro_win.log"); }

    bool loaded(std::size_t times = 1) const { return loads_in(log(), canary_) >= times; }

    fs::path folder(std::string_view name) const {
        fs::create_directories(root_.path() / name);
        return root_.path() / name;
    }

    TempDir root_{"ferrowin-cli-watch"};
    fs::path data_ = root_.path() / "data";
    fs::path canary_;
};

TEST_F(CliWatch, ExplainsItselfWithHelp) {
    CliProcess help({"watch", "--help"}, {}, root_.path());
    EXPECT_EQ(help.wait_for_exit(), 0);
    EXPECT_NE(help.out().find("ferrowin watch"), std::string::npos);
    CliProcess extra({"watch", "now"}, {}, root_.path());
    EXPECT_EQ(extra.wait_for_exit(), 2);
}

class CliWatchSignals : public CliWatch, public testing::WithParamInterface<int> {};

TEST_P(CliWatchSignals, ProcessesFilesUntilTheSignalAndExitsCleanly) {
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    write_task(data_, {"webp", watch, output, kWebpScript});
    auto engine = launch();
    ASSERT_TRUE(eventually([&] { return loaded(); })) << engine->err() << log();

    copy_in(photo_files().front(), watch / "photo.jpg");
    ASSERT_TRUE(eventually([&] { return log().find("[INFO] 处理完成: ") != std::string::npos; })) << log();
    EXPECT_TRUE(imaging::decode_image(output / "photo.webp", 1));
    EXPECT_TRUE(fs::exists(watch / "_originals/photo.jpg"));

    engine->signal(GetParam());
    EXPECT_EQ(engine->wait_for_exit(), 0) << engine->err();
    EXPECT_NE(log().find("[INFO] 退出信号，引擎停止"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, CliWatchSignals, testing::Values(SIGINT, SIGTERM));

// A stop signal while a worker is in the middle of a file: the process ends
// only once that file is finished, output, archive and history row alike.
TEST_F(CliWatch, AStopSignalLetsTheFileInHandFinish) {
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    // The largest photo to AVIF: the encode outlasts the signal's delivery.
    const std::string script =
        "function on_file(file)\n  ferrowin.log('开始 ' .. file.name)\n"
        "  return { { op = \"convert\", format = \"avif\", quality = 90 } }\nend\n";
    write_task(data_, {"slow", watch, output, script});
    auto engine = launch();
    ASSERT_TRUE(eventually([&] { return loaded(); })) << engine->err() << log();

    const auto photos = photo_files();
    const auto largest = std::ranges::max_element(photos, {}, [](const fs::path& p) { return fs::file_size(p); });
    copy_in(*largest, watch / "photo.jpg");
    ASSERT_TRUE(eventually([&] { return log().find("脚本: 开始 photo.jpg") != std::string::npos; })) << log();
    engine->signal(SIGINT);
    EXPECT_EQ(engine->wait_for_exit(), 0) << engine->err();

    const std::string written = log();
    EXPECT_NE(written.find("[INFO] 退出信号，引擎停止"), std::string::npos) << written;
    EXPECT_NE(written.find("[INFO] 处理完成: "), std::string::npos) << written;
    EXPECT_GT(fs::file_size(output / "photo.avif"), 0u);
    EXPECT_TRUE(fs::exists(watch / "_originals/photo.jpg"));
    EXPECT_FALSE(fs::exists(watch / "photo.jpg"));
}

// A script whose top level hides hours of backtracking inside a pattern call
// is refused at start-up within the budget, and the engine still stops at a signal.
TEST_F(CliWatch, StartUpValidationEndsAPatternBomb) {
    write_task(data_, {"bomb", folder("bomb-in"), folder("bomb-out"),
                       "('a'):rep(1e5):find('.-.-.-.-.-.-b')\nfunction on_file() end\n"});
    auto engine = launch();
    ASSERT_TRUE(eventually([&] { return loaded(); })) << engine->err() << log();
    EXPECT_NE(log().find("任务[bomb] 脚本编译失败，已禁用: runtime error: 脚本执行超时（指令数超限）"),
              std::string::npos)
        << log();
    engine->signal(SIGINT);
    EXPECT_EQ(engine->wait_for_exit(), 0) << engine->err();
}

TEST_F(CliWatch, SaysOnStandardErrorThatItRuns) {
    write_task(data_, {"相册", folder("in"), folder("out"), kSaveScript});
    auto engine = launch();
    const std::string expected = fmt::format(
        "ferrowin watch 已启动: 数据目录 {}，配置 {}，监控任务 zzzz-canary（{}）、相册（{}）；按 Ctrl+C 停止\n",
        data_.string(), (root_.path() / "absent.toml").string(), canary_.string(), folder("in").string());
    EXPECT_TRUE(eventually([&] { return engine->err().find(expected) != std::string::npos; })) << engine->err();
    // Not a terminal: the log lines stay in the log file.
    EXPECT_EQ(engine->err().find("[INFO]"), std::string::npos) << engine->err();
}

TEST_F(CliWatch, ASecondWatchOnTheSameDataFolderFailsAtOnce) {
    auto first = launch();
    ASSERT_TRUE(eventually([&] { return loaded(); })) << first->err();
    auto second = launch();
    EXPECT_EQ(second->wait_for_exit(), 1);
    EXPECT_EQ(second->err().rfind("引擎已在运行（锁被占用）: " + (data_ / "engine.lock").string(), 0), 0u)
        << second->err();
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_for_exit(), 0);
}

TEST_F(CliWatch, PrintsAStartUpErrorWithItsWholeChain) {
    const fs::path config = root_.path() / "ferro_win.toml";
    write_text(config, "[general]\nworkers = \"many\"\n");
    auto engine = launch(config);
    EXPECT_EQ(engine->wait_for_exit(), 1);
    const std::string err = engine->err();
    EXPECT_EQ(err.rfind("配置解析失败: " + config.string() + ": ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(log().find("配置解析失败"), std::string::npos);
}

// A hard kill in the middle of a burst loses no source file and leaves no
// output half-written under its final name; a restart finishes the rest once
// the files are touched again.
TEST_F(CliWatch, AKillDuringABurstLosesNothing) {
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    write_task(data_, {"burst", watch, output, kWebpScript});
    auto engine = launch();
    ASSERT_TRUE(eventually([&] { return loaded(); })) << engine->err();

    const auto photos = photo_files();
    std::set<std::string> names;
    for (int i = 0; i < 40; ++i) {
        const std::string name = fmt::format("b{}.jpg", i);
        copy_in(photos[i % photos.size()], watch / name);
        names.insert(name);
    }
    ASSERT_TRUE(eventually([&] { return !files_in(watch / "_originals").empty(); })) << log();
    engine->signal(SIGKILL);
    engine->wait_for_exit();

    const auto check = [&](bool all_done) {
        for (const auto& name : names) {
            const bool waiting = fs::exists(watch / name);
            const bool archived = fs::exists(watch / "_originals" / name);
            const bool failed = fs::exists(watch / "_ferrowin_failed" / name);
            EXPECT_TRUE(waiting || archived || failed) << name << " is lost";
            if (all_done) {
                EXPECT_TRUE(archived) << name;
            }
        }
        for (const auto& file : files_in(output)) {
            if (file.string().ends_with(".ferrowin-tmp")) continue;
            EXPECT_TRUE(imaging::decode_image(file, 1)) << file << " is not a whole image";
        }
    };
    check(false);

    auto again = launch();
    ASSERT_TRUE(eventually([&] { return loaded(2); })) << again->err();
    // Files already lying in a watch folder wait for an event.
    for (const auto& name : names) {
        if (fs::exists(watch / name)) fs::last_write_time(watch / name, fs::file_time_type::clock::now());
    }
    ASSERT_TRUE(eventually([&] { return files_in(watch / "_originals").size() == names.size(); }, 60s)) << log();
    // A kill between a convert and its save leaves that convert's file beside
    // the source; it is whole (written through a temporary name), never torn.
    for (const auto& file : files_in(watch)) {
        if (file.string().ends_with(".ferrowin-tmp")) continue;
        EXPECT_FALSE(names.contains(file.filename().string())) << file << " was not processed";
        EXPECT_TRUE(imaging::decode_image(file, 1)) << file << " is not a whole image";
    }
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait_for_exit(), 0);
    check(true);
}

}  // namespace
}  // namespace ferrowin::test
