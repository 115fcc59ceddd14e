/*
 * Runs the platform file watcher on real folders. The tests cover the event kinds it reports,
 * optional access reports, recursive watches that pick up folders created later, deletion of the
 * watched folder, relative watch paths, failure on a missing folder, and that no callback runs
 * once the watcher is destroyed. Recorder stores each successful event under a mutex and lets a
 * test block until a path shows up with a given kind, so tests wait on events instead of sleeping.
 * Where a test must show that an event never came, it first waits for a later event on a marker
 * file.
 */
#include "platform/file_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ferrowin/testing/files.hpp"
#include "ferrowin/testing/polling.hpp"

namespace ferrowin::core::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::TempDir;
using test::write_text;

// Collects what the watcher reports and lets the test wait for it.
class Recorder {
public:
    // Error results are not stored but still wake waiters. The lambda captures this, so the
    // Recorder must outlive the watcher, which is why each test declares it first.
    WatchCallback callback() {
        return [this](const Result<WatchEvent>& event) {
            std::lock_guard lock(mutex_);
            if (event) events_.push_back(*event);
            changed_.notify_all();
        };
    }

    // Returns false on timeout, 5 seconds by default. The predicate is checked under the lock
    // before any waiting, so events recorded earlier count.
    bool wait_for(const fs::path& path, WatchEventKind kind, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return seen_locked(path, kind); });
    }

    // Matches the path under any event kind, for checks that a path was never reported at all.
    bool seen(const fs::path& path) {
        std::lock_guard lock(mutex_);
        for (const auto& event : events_) {
            for (const auto& p : event.paths) {
                if (p == path) return true;
            }
        }
        return false;
    }

private:
    // The caller must hold mutex_.
    bool seen_locked(const fs::path& path, WatchEventKind kind) const {
        for (const auto& event : events_) {
            if (event.kind != kind) continue;
            for (const auto& p : event.paths) {
                if (p == path) return true;
            }
        }
        return false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WatchEvent> events_;
};

TEST(FileWatcher, ReportsEveryKindOfChangeInAWatchedFolder) {
    TempDir dir;
    Recorder recorder;
    auto watcher = create_file_watcher(recorder.callback());
    ASSERT_TRUE(watcher) << watcher.error().full();
    ASSERT_TRUE((*watcher)->watch(dir.path(), false));

    const fs::path a = dir.path() / "a.jpg";
    const fs::path b = dir.path() / "b.jpg";
    write_text(a, "x");
    EXPECT_TRUE(recorder.wait_for(a, WatchEventKind::Create));
    EXPECT_TRUE(recorder.wait_for(a, WatchEventKind::Modify));
    EXPECT_TRUE(recorder.wait_for(a, WatchEventKind::CloseWrite));
    fs::permissions(a, fs::perms::owner_all);
    EXPECT_TRUE(recorder.wait_for(a, WatchEventKind::Attrib));
    fs::rename(a, b);
    // A rename gives MovedFrom for the old path and MovedTo for the new one.
    EXPECT_TRUE(recorder.wait_for(a, WatchEventKind::MovedFrom));
    EXPECT_TRUE(recorder.wait_for(b, WatchEventKind::MovedTo));
    fs::remove(b);
    EXPECT_TRUE(recorder.wait_for(b, WatchEventKind::Delete));
}

TEST(FileWatcher, ReportsReadsOnlyWhenAsked) {
    TempDir dir;
    const fs::path file = dir.path() / "a.txt";
    write_text(file, "hello");
    Recorder quiet;
    Recorder reads;
    auto without = create_file_watcher(quiet.callback());
    auto with = create_file_watcher(reads.callback(), WatcherOptions{.report_access = true});
    ASSERT_TRUE(without && with);
    ASSERT_TRUE((*without)->watch(dir.path(), false));
    ASSERT_TRUE((*with)->watch(dir.path(), false));
    std::string text;
    // Reading the file is the access that only the second watcher was asked to report.
    std::ifstream(file) >> text;
    EXPECT_TRUE(reads.wait_for(file, WatchEventKind::Access));
    // The quiet watcher's report of a later change comes after any report of
    // the read would have.
    const fs::path marker = dir.path() / "marker";
    write_text(marker, "");
    EXPECT_TRUE(quiet.wait_for(marker, WatchEventKind::Create));
    EXPECT_FALSE(quiet.seen(file));
}

TEST(FileWatcher, NonRecursiveWatchIgnoresSubFolders) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    Recorder recorder;
    auto watcher = create_file_watcher(recorder.callback());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(dir.path(), false));
    write_text(dir.path() / "sub" / "inner.txt", "x");
    const fs::path marker = dir.path() / "marker";
    write_text(marker, "");
    // The marker lies in the watched folder itself, so its report shows the watcher has caught up
    // and the missing inner file means something.
    ASSERT_TRUE(recorder.wait_for(marker, WatchEventKind::CloseWrite));
    EXPECT_FALSE(recorder.seen(dir.path() / "sub" / "inner.txt"));
}

TEST(FileWatcher, RecursiveWatchFollowsFoldersCreatedLater) {
    TempDir dir;
    fs::create_directories(dir.path() / "old" / "deep");
    Recorder recorder;
    auto watcher = create_file_watcher(recorder.callback());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(dir.path(), true));

    const fs::path existing = dir.path() / "old" / "deep" / "a.lua";
    write_text(existing, "x");
    EXPECT_TRUE(recorder.wait_for(existing, WatchEventKind::CloseWrite));

    const fs::path fresh = dir.path() / "new";
    fs::create_directory(fresh);
    ASSERT_TRUE(recorder.wait_for(fresh, WatchEventKind::Create));
    // Once the folder's creation has been reported its watch exists.
    const fs::path inside = fresh / "task.toml";
    write_text(inside, "x");
    EXPECT_TRUE(recorder.wait_for(inside, WatchEventKind::CloseWrite));

    // A tree made at once: what lands before the new watches exist is
    // reported as created when the watcher finds it.
    const fs::path tree = dir.path() / "tree";
    // The staging folder sits beside the watched one, outside the watch, so one rename makes the
    // whole tree appear at once.
    const fs::path staging = dir.path().parent_path() / (dir.path().filename().string() + "-staging");
    fs::create_directories(staging / "x");
    write_text(staging / "x" / "script.lua", "x");
    fs::rename(staging, tree);
    EXPECT_TRUE(recorder.wait_for(tree, WatchEventKind::MovedTo));
    // The script existed before the rename, so it is found only when the watcher scans the new
    // folder, and it is reported as Create.
    EXPECT_TRUE(recorder.wait_for(tree / "x" / "script.lua", WatchEventKind::Create));
    write_text(tree / "x" / "later.lua", "x");
    EXPECT_TRUE(recorder.wait_for(tree / "x" / "later.lua", WatchEventKind::CloseWrite));
}

TEST(FileWatcher, ReportsTheDeletionOfTheWatchedFolderItself) {
    TempDir dir;
    const fs::path watched = dir.path() / "tasks";
    fs::create_directory(watched);
    Recorder recorder;
    auto watcher = create_file_watcher(recorder.callback());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(watched, true));
    fs::remove(watched);
    // Deleting the root of a recursive watch is reported under the root's own path.
    EXPECT_TRUE(recorder.wait_for(watched, WatchEventKind::Delete));
}

TEST(FileWatcher, GivesAbsolutePathsForARelativeWatch) {
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    Recorder recorder;
    auto watcher = create_file_watcher(recorder.callback());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(".", false));
    // The working directory is restored before the write, so the reported path must come from the
    // path resolved when the watch began. It keeps the "." component.
    fs::current_path(before);
    write_text(dir.path() / "c.toml", "x");
    EXPECT_TRUE(recorder.wait_for(dir.path() / "." / "c.toml", WatchEventKind::CloseWrite));
}

TEST(FileWatcher, FailsToWatchAMissingFolder) {
    TempDir dir;
    Recorder recorder;
    auto watcher = create_file_watcher(recorder.callback());
    ASSERT_TRUE(watcher);
    auto status = (*watcher)->watch(dir.path() / "missing", false);
    ASSERT_FALSE(status);
    // The error text names the missing folder.
    EXPECT_NE(status.error().full().find("missing"), std::string::npos);
    // The watcher stays usable.
    ASSERT_TRUE((*watcher)->watch(dir.path(), false));
    write_text(dir.path() / "x", "");
    EXPECT_TRUE(recorder.wait_for(dir.path() / "x", WatchEventKind::Create));
}

TEST(FileWatcher, NoCallbackRunsAfterTheWatcherIsDropped) {
    TempDir dir;
    std::atomic<bool> dropped = false;
    std::atomic<int> late = 0;
    std::atomic<int> calls = 0;
    auto watcher = create_file_watcher([&](const Result<WatchEvent>&) {
        ++calls;
        // Slow callbacks make a race with the destructor likely if there is one.
        std::this_thread::sleep_for(1ms);
        if (dropped) ++late;
    });
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(dir.path(), false));
    std::atomic<bool> writing = true;
    std::thread writer([&] {
        for (int i = 0; writing; ++i) write_text(dir.path() / fmt::format("f{}", i % 50), "x");
    });
    // At least 20 callbacks show the watcher is busy at the moment it is destroyed.
    const bool busy = test::eventually([&] { return calls >= 20; });
    // reset destroys the watcher. dropped is set only after reset returns, so any callback that
    // sees it set ran after destruction.
    watcher->reset();
    dropped = true;
    writing = false;
    writer.join();
    ASSERT_TRUE(busy) << "the watcher never called back";
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace ferrowin::core::platform
