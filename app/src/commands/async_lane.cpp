/*
 * Runs submitted work on a fixed set of threads that all pull from one shared channel; destruction
 * closes the channel and joins them.
 */
#include "commands/async_lane.hpp"

namespace ferrowin::app::commands {

AsyncLane::AsyncLane(std::size_t threads, Post post) : post_(std::move(post)) {
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([queue = queue_] {
            while (auto work = queue->recv()) (*work)();
        });
    }
}

AsyncLane::~AsyncLane() {
    queue_->close();
    for (std::thread& thread : threads_) thread.join();
}

void AsyncLane::submit(Work work) { (void)queue_->try_send(std::move(work)); }

}  // namespace ferrowin::app::commands
