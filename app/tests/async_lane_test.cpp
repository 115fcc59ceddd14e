// The lane for slow commands: work runs off the calling thread, answers come
// back only through the main loop's hand-over.
#include "commands/async_lane.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ferrowin/testing/polling.hpp"

namespace ferrowin::app::commands {
namespace {

// Collects work handed to the main loop from lane threads under a mutex. The test thread drains it
// by calling run_pending.
class MainLoopQueue {
public:
    void post(AsyncLane::Work work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    // Runs what was handed over so far, on the calling thread.
    std::size_t run_pending() {
        std::vector<AsyncLane::Work> ready;
        {
            std::lock_guard lock(mutex_);
            // Swapping the queue out under the lock and running the work outside it lets that work
            // post again without blocking on the mutex. Newly posted work waits for the next call.
            ready.swap(queue_);
        }
        for (auto& work : ready) work();
        return ready.size();
    }

private:
    std::mutex mutex_;
    std::vector<AsyncLane::Work> queue_;
};

// The submitted work runs on a lane thread, but what it posts goes through the hand-over callback.
// It runs only when the test drains the queue, so the answer lands on the test thread. The poll
// stops after exactly one item has run.
TEST(AsyncLane, RunsWorkElsewhereAndAnswersOnTheMainLoop) {
    MainLoopQueue main_loop;
    std::vector<std::thread::id> answered_on;
    std::thread::id worked_on;
    {
        AsyncLane lane(2, [&](AsyncLane::Work work) { main_loop.post(std::move(work)); });
        lane.submit([&] {
            worked_on = std::this_thread::get_id();
            lane.post([&] { answered_on.push_back(std::this_thread::get_id()); });
        });
        std::size_t ran = 0;
        ASSERT_TRUE(test::eventually([&] { return (ran += main_loop.run_pending()) == 1; }));
    }
    EXPECT_NE(worked_on, std::this_thread::get_id());
    EXPECT_EQ(answered_on, std::vector{std::this_thread::get_id()});
}

// With two workers, a job blocked until release must not delay the next one. release is set last
// so the blocked job can finish before the lane is destroyed.
TEST(AsyncLane, OneSlowJobDoesNotHoldUpTheNext) {
    MainLoopQueue main_loop;
    std::atomic<bool> release = false;
    std::atomic<bool> fast_done = false;
    AsyncLane lane(2, [&](AsyncLane::Work work) { main_loop.post(std::move(work)); });
    lane.submit([&] { ASSERT_TRUE(test::eventually([&] { return release.load(); })); });
    lane.submit([&] { fast_done = true; });
    EXPECT_TRUE(test::eventually([&] { return fast_done.load(); }));
    release = true;
}

}  // namespace
}  // namespace ferrowin::app::commands
