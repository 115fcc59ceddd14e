// The wait at process exit, in a test program of its own: once it has
// returned, no worker of the process takes another job.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "ferrowin/core/engine.hpp"
#include "ferrowin/core/history.hpp"
#include "support/engine_test_support.hpp"
#include "support/fault_hook.hpp"

namespace ferrowin::core {
namespace {

using namespace ferrowin::test;
using namespace std::chrono_literals;

class NullNotifier : public Notifier {
public:
    void show_notification(std::string_view, std::string_view) override {}
};

TEST(ExitWait, TheFileInHandIsFinishedAndTheQueuedOnesStay) {
    TempDir data("ferrowin-exit-data");
    TempDir work("ferrowin-exit-work");
    ::setenv("FERRO_WIN_DATA_DIR", data.path().c_str(), 1);
    const fs::path config = work.path() / "ferro_win.toml";
    write_text(config, "[general]\nworkers = 1\n");
    const fs::path watch = work.path() / "in";
    const fs::path output = work.path() / "out";
    const fs::path staging = work.path() / "staging";
    fs::create_directories(watch);
    fs::create_directories(staging);
    write_task(data.path(), {"exit", watch, output, kSaveScript});
    const fs::path canary = write_canary_task(data.path(), work.path());

    auto stop = std::make_shared<StopChannel>(1);
    Status result;
    std::thread engine([&] {
        result =
            engine_main(config, std::make_shared<NullNotifier>(), stop, std::make_shared<std::atomic<bool>>(false));
    });
    const fs::path log = data.path() / "ferro_win.log";
    ASSERT_TRUE(eventually([&] { return fs::exists(log) && loads_in(read_text(log), canary) >= 1; }));

    // Both settle on one tick; the one worker is held at the first.
    OpenGate gate(watch);
    const auto photos = photo_files();
    for (const char* name : {"a.jpg", "b.jpg"}) copy_in(photos.front(), staging / name);
    for (const char* name : {"a.jpg", "b.jpg"}) fs::rename(staging / name, watch / name);
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; })) << read_text(log);
    stop->try_send(StopSignal{});
    engine.join();
    ASSERT_TRUE(result) << result.error().full();

    std::atomic<bool> waited = false;
    std::thread exiting([&] {
        wait_for_running_jobs();
        waited = true;
    });
    // Nothing to poll for: the wait must still be waiting a while later.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(waited.load());
    gate.release();
    ASSERT_TRUE(eventually([&] { return waited.load(); }));
    exiting.join();

    // The file in hand was finished whole the moment the wait returned.
    const auto rows = list_history(10, "exit");
    ASSERT_TRUE(rows) << rows.error().full();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].status, "ok");
    const fs::path done = (*rows)[0].src;
    EXPECT_TRUE(fs::exists(output / done.filename()));
    EXPECT_TRUE(fs::exists(watch / "_originals" / done.filename()));
    // The other one stays where it is, also after the worker had time to take it.
    std::this_thread::sleep_for(500ms);
    const fs::path other = watch / (done.filename() == "a.jpg" ? "b.jpg" : "a.jpg");
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(list_history(10, "exit")->size(), 1u);
    EXPECT_EQ(files_in(output).size(), 1u);
}

}  // namespace
}  // namespace ferrowin::core
