// The real engine in this process: real folders, inotify, SQLite and images.
// The log file is installed once per process, so every test shares one data
// folder and reads the log lines written since it began.
#include "ferrowin/core/engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>

#include "ferrowin/core/engine_lock.hpp"
#include "ferrowin/core/history.hpp"
#include "ferrowin/imaging/decode.hpp"
#include "support/engine_test_support.hpp"
#include "support/fault_hook.hpp"

namespace ferrowin::core {
namespace {

using namespace ferrowin::test;

class NullNotifier : public Notifier {
public:
    void show_notification(std::string_view, std::string_view) override {}
};

TempDir* shared_data = nullptr;

class EngineTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!shared_data) {
            shared_data = new TempDir("ferrowin-engine-data");
            ::setenv("FERRO_WIN_DATA_DIR", shared_data->path().c_str(), 1);
        }
    }

    void SetUp() override {
        data_ = shared_data->path();
        fs::remove_all(data_ / "tasks");
        fs::create_directories(data_ / "tasks");
        std::error_code error;
        log_offset_ = fs::file_size(log_path(), error);
        if (error) log_offset_ = 0;
        canary_watch_ = write_canary_task(data_, work_.path());
    }

    void TearDown() override {
        if (engine_.joinable()) stop();
        fs::remove_all(data_ / "tasks");
    }

    fs::path log_path() const { return data_ / "ferro_win.log"; }

    std::string new_log() const {
        const std::string all = read_text(log_path());
        return all.size() > log_offset_ ? all.substr(log_offset_) : std::string();
    }

    std::size_t loads_done() const { return loads_in(new_log(), canary_watch_); }

    // Starts the engine and waits until its first task table is watched.
    void start(fs::path config = {}) {
        if (config.empty()) config = work_.path() / "absent.toml";
        stop_ = std::make_shared<StopChannel>(1);
        engine_ = std::thread([this, config] {
            result_ = engine_main(config, std::make_shared<NullNotifier>(), stop_, paused_);
            ended_flag_ = true;
        });
        ASSERT_TRUE(eventually([&] { return loads_done() >= 1 || finished(); })) << new_log();
        ASSERT_FALSE(finished()) << result_.error().full();
    }

    bool finished() const { return ended_flag_.load(); }

    void stop() {
        stop_->try_send(StopSignal{});
        engine_.join();
    }

    fs::path folder(std::string_view name) {
        const fs::path path = work_.path() / name;
        fs::create_directories(path);
        return path;
    }

    // Copies of the corpus photos, staged first and renamed in together so
    // that all settle on one tick: prefix0.jpg, prefix1.jpg, ...
    void drop_in_together(const fs::path& watch, std::string_view prefix, std::size_t count) {
        const auto photos = photo_files();
        const fs::path staging = folder("staging");
        for (std::size_t i = 0; i < count; ++i) {
            copy_in(photos[i % photos.size()], staging / fmt::format("{}{}.jpg", prefix, i));
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = fmt::format("{}{}.jpg", prefix, i);
            fs::rename(staging / name, watch / name);
        }
    }

    std::vector<HistoryRow> history(const std::string& task) {
        auto rows = list_history(100, task);
        return rows ? *rows : std::vector<HistoryRow>{};
    }

    fs::path data_;
    TempDir work_;
    fs::path canary_watch_;
    std::uintmax_t log_offset_ = 0;
    std::shared_ptr<StopChannel> stop_;
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    std::thread engine_;
    std::atomic<bool> ended_flag_ = false;
    Status result_;
};

bool decodes(const fs::path& path) { return static_cast<bool>(imaging::decode_image(path, 1)); }

TEST_F(EngineTest, ConvertsACopiedFileAndArchivesItsSource) {
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    write_task(data_, {"webp", watch, output, kWebpScript});
    start();

    const fs::path photo = photo_files().front();
    copy_in(photo, watch / "photo.jpg");
    ASSERT_TRUE(eventually([&] { return history("webp").size() == 1 && fs::exists(watch / "_originals/photo.jpg"); }))
        << new_log();
    EXPECT_TRUE(decodes(output / "photo.webp"));
    EXPECT_FALSE(fs::exists(watch / "photo.jpg"));
    EXPECT_EQ(fs::file_size(watch / "_originals/photo.jpg"), fs::file_size(photo));
    const auto rows = history("webp");
    EXPECT_EQ(rows[0].status, "ok");
    EXPECT_EQ(rows[0].src, (watch / "photo.jpg").string());
    EXPECT_EQ(rows[0].result, (output / "photo.webp").string());
    EXPECT_EQ(rows[0].orig_bytes, fs::file_size(photo));
    ASSERT_TRUE(eventually([&] { return new_log().find("[INFO] 处理完成: ") != std::string::npos; }));
    EXPECT_NE(new_log().find((watch / "photo.jpg").string() + " → " + (output / "photo.webp").string()),
              std::string::npos);
}

TEST_F(EngineTest, QuarantinesAFileThatFailsTwice) {
    const fs::path watch = folder("in");
    write_task(data_, {"broken", watch, folder("out"), kWebpScript});
    // A file already quarantined under the same name: the new one takes a free name.
    write_text(watch / "_ferrowin_failed/photo.jpg", "earlier");
    start();

    write_text(watch / "photo.jpg", "this is no image at all");
    ASSERT_TRUE(eventually([&] { return history("broken").size() == 1; })) << new_log();
    EXPECT_TRUE(fs::exists(watch / "_ferrowin_failed/photo-1.jpg"));
    EXPECT_EQ(read_text(watch / "_ferrowin_failed/photo.jpg"), "earlier");
    EXPECT_FALSE(fs::exists(watch / "photo.jpg"));
    const auto rows = history("broken");
    EXPECT_EQ(rows[0].status, "fail");
    EXPECT_NE(rows[0].error.find("首次错误"), std::string::npos) << rows[0].error;
    const std::string log = new_log();
    EXPECT_EQ(count_of(log, "[WARN] 首次处理失败将重试: "), 1u) << log;
    EXPECT_NE(
        log.find("[ERROR] 处理失败（已隔离到 _ferrowin_failed: " + (watch / "_ferrowin_failed/photo-1.jpg").string()),
        std::string::npos)
        << log;
}

// Every file under the folder, relative to it.
std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The convert's file beside the source must not come back as an arrival
// when the save after it fails, in either run.
TEST_F(EngineTest, AFailedSaveAfterAConvertLeavesNothingBehind) {
    const fs::path watch = folder("in");
    write_text(work_.path() / "blocker", "a file where the output folder should be");
    write_task(data_, {"blocked", watch, work_.path() / "blocker" / "out", kWebpScript});
    start();

    copy_in(photo_files().front(), watch / "photo.jpg");
    ASSERT_TRUE(eventually([&] { return history("blocked").size() == 1; })) << new_log();
    const std::vector<std::string> quarantined{"_ferrowin_failed/photo.jpg"};
    EXPECT_EQ(tree_of(watch), quarantined);
    // Nothing to poll for: watch for longer than a settle time and a tick.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(history("blocked").size(), 1u) << new_log();
    EXPECT_EQ(tree_of(watch), quarantined);
    EXPECT_EQ(history("blocked")[0].status, "fail");
}

// The first convert's file settles while the second convert is still
// writing; no other worker takes it for a new file.
TEST_F(EngineTest, AnIntermediateFileStillInUseIsNoArrival) {
    const fs::path config = work_.path() / "ferro_win.toml";
    write_text(config, "[general]\nworkers = 2\n");
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    const std::string script =
        "function on_file(file)\n  return { { op = \"convert\", format = \"webp\", quality = 60 },\n"
        "           { op = \"convert\", format = \"avif\", quality = 40 } }\nend\n";
    write_task(data_, {"twice", watch, output, script});
    start(config);

    std::atomic<bool> held = false;
    std::atomic<bool> release = false;
    test::FaultHook hook([&](test::Call call, const fs::path& path) {
        if (call == test::Call::Open && path == watch / "photo.avif.ferrowin-tmp") {
            held = true;
            while (!release) std::this_thread::sleep_for(10ms);
        }
        return 0;
    });
    copy_in(photo_files().front(), watch / "photo.jpg");
    ASSERT_TRUE(eventually([&] { return held.load(); })) << new_log();
    EXPECT_TRUE(fs::exists(watch / "photo.webp"));
    // Long past the settle time of photo.webp, with a worker free to take it.
    std::this_thread::sleep_for(3s);
    release = true;

    ASSERT_TRUE(eventually([&] { return history("twice").size() == 1; })) << new_log();
    const auto rows = history("twice");
    EXPECT_EQ(rows[0].status, "ok") << rows[0].error;
    EXPECT_EQ(rows[0].result, (output / "photo.avif").string());
    EXPECT_EQ(tree_of(watch), std::vector<std::string>{"_originals/photo.jpg"});
    EXPECT_EQ(tree_of(output), std::vector<std::string>{"photo.avif"});
    EXPECT_EQ(count_of(new_log(), "photo.webp"), 0u) << new_log();
}

// The first run is held at the read of the arriving file, which then fails;
// the retry at once reads it and succeeds.
TEST_F(EngineTest, RetriesOnceAtOnceAndSucceeds) {
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    write_task(data_, {"retry", watch, output, kSaveScript});
    start();

    OpenGate gate(watch, EIO);
    copy_in(photo_files().front(), watch / "a.jpg");
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; })) << new_log();
    gate.release();

    ASSERT_TRUE(eventually([&] { return history("retry").size() == 1; })) << new_log();
    EXPECT_EQ(history("retry")[0].status, "ok");
    EXPECT_TRUE(fs::exists(output / "a.jpg"));
    EXPECT_TRUE(fs::exists(watch / "_originals/a.jpg"));
    const std::string log = new_log();
    EXPECT_EQ(count_of(log, "[WARN] 首次处理失败将重试: " + (watch / "a.jpg").string()), 1u) << log;
    EXPECT_NE(log.find("读取当前缓冲失败: " + (watch / "a.jpg").string() + ": " + std::system_category().message(EIO)),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "[ERROR] 处理失败"), 0u);
}

TEST_F(EngineTest, PathRulesDisableTheTasksThatBreakThem) {
    const fs::path in_a = folder("a-in");
    const fs::path in_b = folder("b-in");
    const fs::path in_ok = folder("ok-in");
    // a: output inside its own reserved folder (letter case does not matter).
    write_task(data_, {"a", in_a, in_a / "_ORIGINALS" / "out", kSaveScript});
    // b: watch inside the watch folder of the disabled task c.
    write_task(data_, {"b", in_b / "sub", folder("b-out"), kSaveScript});
    write_task(data_, {"c", in_b, folder("c-out"), kSaveScript, false});
    write_task(data_, {"ok", in_ok, folder("ok-out"), kSaveScript});
    fs::create_directories(in_b / "sub");
    start();

    const std::string log = new_log();
    EXPECT_NE(
        log.find("[ERROR] 路径校验（违规任务已禁用）: 任务[a]: 输出目录不得位于监控目录的保留目录 \"_originals\" 内: " +
                 (in_a / "_ORIGINALS/out").string()),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find("[ERROR] 路径校验（违规任务已禁用）: 任务[b] 与任务[c] 的监控目录重叠: " + (in_b / "sub").string()),
        std::string::npos)
        << log;

    copy_in(photo_files().front(), in_a / "x.jpg");
    copy_in(photo_files().front(), in_b / "sub" / "x.jpg");
    copy_in(photo_files().front(), in_ok / "x.jpg");
    ASSERT_TRUE(eventually([&] { return history("ok").size() == 1; })) << new_log();
    // Files in the disabled tasks' folders arrived at the same moment and
    // would have gone out on the same tick.
    stop();
    EXPECT_TRUE(fs::exists(in_a / "x.jpg"));
    EXPECT_TRUE(fs::exists(in_b / "sub" / "x.jpg"));
    EXPECT_TRUE(history("a").empty());
    EXPECT_TRUE(history("b").empty());
}

TEST_F(EngineTest, ReloadsOnceForTwoQuickScriptChanges) {
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    write_task(data_, {"hot", watch, output, kSaveScript});
    start();

    const std::string renamed = "function on_file(file)\n  return { { op = \"save\", name = \"v2\" } }\nend\n";
    write_text(data_ / "tasks/hot/script.lua", renamed);
    std::this_thread::sleep_for(100ms);  // the second change must come 100 ms after the first
    write_text(data_ / "tasks/hot/script.lua", renamed);
    ASSERT_TRUE(eventually([&] { return loads_done() >= 2; })) << new_log();

    copy_in(photo_files().front(), watch / "p.jpg");
    ASSERT_TRUE(eventually([&] { return fs::exists(output / "v2.jpg"); })) << new_log();
    // A second reload would have come long before the file settled.
    EXPECT_EQ(count_of(new_log(), "[INFO] 任务表已热重载"), 1u) << new_log();
    EXPECT_EQ(loads_done(), 2u);
}

TEST_F(EngineTest, FilesRecordedBeforeAReloadKeepTheirTask) {
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    write_task(data_, {"fading", watch, output, kSaveScript});
    start();

    copy_in(photo_files().front(), watch / "before.jpg");
    // Disabled while the file is settling; the reload comes well before 2 s.
    write_task(data_, {"fading", watch, output, kSaveScript, false});
    ASSERT_TRUE(eventually([&] { return loads_done() >= 2; })) << new_log();
    ASSERT_TRUE(eventually([&] { return fs::exists(output / "before.jpg"); })) << new_log();
    // The row follows the output by a moment.
    EXPECT_TRUE(eventually([&] { return history("fading").size() == 1; })) << new_log();

    // After the reload nothing watches the folder any more.
    const fs::path other = folder("other-in");
    write_task(data_, {"sentinel", other, folder("other-out"), kSaveScript});
    ASSERT_TRUE(eventually([&] { return loads_done() >= 3; })) << new_log();
    copy_in(photo_files().front(), watch / "after.jpg");
    copy_in(photo_files().front(), other / "s.jpg");
    ASSERT_TRUE(eventually([&] { return history("sentinel").size() == 1; })) << new_log();
    stop();
    EXPECT_TRUE(fs::exists(watch / "after.jpg"));
    EXPECT_EQ(history("fading").size(), 1u);
}

TEST_F(EngineTest, PausedTicksDispatchNothingUntilResumed) {
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    write_task(data_, {"paused", watch, output, kSaveScript});
    paused_->store(true);
    start();

    copy_in(photo_files().front(), watch / "p.jpg");
    // Nothing to poll for while paused: wait well past the settle time.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(fs::exists(output / "p.jpg"));
    EXPECT_TRUE(history("paused").empty());

    paused_->store(false);
    ASSERT_TRUE(eventually([&] { return history("paused").size() == 1; }, 5s)) << new_log();
    EXPECT_TRUE(fs::exists(output / "p.jpg"));
}

// A single worker held at its first file keeps the other jobs queued; the stop
// returns at once and the worker still finishes every one of them.
TEST_F(EngineTest, StopReturnsAtOnceAndQueuedJobsStillFinish) {
    const fs::path config = work_.path() / "ferro_win.toml";
    write_text(config, "[general]\nworkers = 1\n");
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    write_task(data_, {"queued", watch, output, kSaveScript});
    start(config);

    OpenGate gate(watch);
    const std::size_t count = std::min<std::size_t>(photo_files().size(), 5);
    drop_in_together(watch, "q", count);
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; })) << new_log();
    // Every file went out on one tick; the worker is stuck on the first.
    stop();
    EXPECT_TRUE(result_) << result_.error().full();
    EXPECT_NE(new_log().find("[INFO] 退出信号，引擎停止"), std::string::npos);
    EXPECT_TRUE(history("queued").empty());
    auto lock = acquire_engine_lock(data_);
    EXPECT_TRUE(lock) << "the stop releases the engine lock";
    lock = std::unexpected(Error("released"));

    gate.release();
    ASSERT_TRUE(eventually([&] { return history("queued").size() == count; })) << new_log();
    EXPECT_EQ(files_in(output).size(), count);
}

// Recorded but not yet settled when the stop arrives: the file stays where
// it is, unprocessed, and no later tick of the stopped engine touches it.
TEST_F(EngineTest, AStopForgetsFilesNotYetDispatched) {
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    write_task(data_, {"forget", watch, output, kSaveScript});
    start();

    copy_in(photo_files().front(), watch / "late.jpg");
    // Long enough for the event to be recorded, well short of the settle time.
    std::this_thread::sleep_for(1s);
    stop();
    EXPECT_TRUE(result_) << result_.error().full();
    // Nothing to poll for: wait past the settle time of the forgotten file.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(fs::exists(watch / "late.jpg"));
    EXPECT_FALSE(fs::exists(watch / "_originals"));
    EXPECT_TRUE(files_in(output).empty());
    EXPECT_TRUE(history("forget").empty());
}

struct WorkerCount {
    int configured;
    std::size_t started;
};

class EngineWorkersTest : public EngineTest, public testing::WithParamInterface<WorkerCount> {};

// Every worker that takes a job is held at its file, so the threads waiting
// there are the workers the engine started; the jobs beyond them stay queued.
TEST_P(EngineWorkersTest, StartsTheConfiguredWorkersWithinOneToEight) {
    const WorkerCount expected = GetParam();
    const fs::path config = work_.path() / "ferro_win.toml";
    write_text(config, fmt::format("[general]\nworkers = {}\n", expected.configured));
    const fs::path watch = folder("in");
    const fs::path output = folder("out");
    // History outlives each test in the shared data folder: one task per case.
    const std::string task = fmt::format("workers-{}", expected.configured);
    write_task(data_, {task, watch, output, kSaveScript});
    start(config);

    OpenGate gate(watch);
    const std::size_t count = 10;
    drop_in_together(watch, "w", count);

    ASSERT_TRUE(eventually([&] { return gate.waiting() >= expected.started; })) << new_log();
    // All jobs went out on one tick; give any further worker time to show up.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(gate.waiting(), expected.started);
    EXPECT_TRUE(history(task).empty());

    gate.release();
    ASSERT_TRUE(eventually([&] { return history(task).size() == count; })) << new_log();
    EXPECT_EQ(files_in(output).size(), count);
}

INSTANTIATE_TEST_SUITE_P(Clamp, EngineWorkersTest,
                         testing::Values(WorkerCount{0, 1}, WorkerCount{3, 3}, WorkerCount{20, 8}));

TEST_F(EngineTest, ASecondEngineOnTheSameDataFolderFailsAtOnce) {
    start();
    auto second = engine_main(work_.path() / "absent.toml", std::make_shared<NullNotifier>(),
                              std::make_shared<StopChannel>(1), std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(second);
    EXPECT_EQ(
        fmt::format("{:#}", second.error()).rfind("引擎已在运行（锁被占用）: " + (data_ / "engine.lock").string(), 0),
        0u)
        << second.error().full();
}

TEST_F(EngineTest, AClosedStopChannelStopsTheEngine) {
    start();
    stop_->close();
    engine_.join();
    EXPECT_TRUE(result_);
    EXPECT_NE(new_log().find("[INFO] 退出信号，引擎停止"), std::string::npos);
}

TEST_F(EngineTest, AnUnparsableConfigurationEndsTheStartUpAndFreesTheLock) {
    const fs::path config = work_.path() / "broken.toml";
    write_text(config, "[general\nworkers = ");
    auto result = engine_main(config, std::make_shared<NullNotifier>(), std::make_shared<StopChannel>(1),
                              std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "配置解析失败: " + config.string());
    EXPECT_TRUE(result.error().has_cause());
    EXPECT_TRUE(acquire_engine_lock(data_));
    EXPECT_EQ(new_log().find("配置解析失败"), std::string::npos) << "a start-up failure is not logged";
}

TEST_F(EngineTest, AConfigurationThatIsNotUtf8CannotBeRead) {
    const fs::path config = work_.path() / "latin1.toml";
    write_text(config, "[general]\n# caf\xe9\n");
    auto result = engine_main(config, std::make_shared<NullNotifier>(), std::make_shared<StopChannel>(1),
                              std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "读取配置失败: " + config.string());
}

TEST_F(EngineTest, ScriptFailuresDisableOnlyTheirTask) {
    const fs::path ok_in = folder("ok-in");
    write_task(data_, {"bad", folder("bad-in"), folder("bad-out"), "function on_file(file)\n  return {\nend\n"});
    write_task(data_, {"noscript", folder("n-in"), folder("n-out"), kSaveScript});
    fs::remove(data_ / "tasks/noscript/script.lua");
    write_task(data_, {"ok", ok_in, folder("ok-out"), kSaveScript});
    start();
    const std::string log = new_log();
    EXPECT_NE(log.find("[ERROR] 任务[bad] 脚本编译失败，已禁用: "), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] 任务[noscript] 读取 script.lua 失败，已禁用: "), std::string::npos) << log;
    copy_in(photo_files().front(), ok_in / "x.jpg");
    EXPECT_TRUE(eventually([&] { return history("ok").size() == 1; })) << new_log();
}

}  // namespace
}  // namespace ferrowin::core
