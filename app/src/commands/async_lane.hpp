// A few threads for commands that wait on the network, so that the window's
// main loop never blocks on them. Each answer is handed back through `post`,
// which the shell points at its main loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ferrowin/core/channel.hpp"

namespace ferrowin::app::commands {

class AsyncLane {
public:
    using Work = std::function<void()>;
    using Post = std::function<void(Work)>;

    AsyncLane(std::size_t threads, Post post);
    // Lets queued work finish, then joins the threads.
    ~AsyncLane();
    AsyncLane(const AsyncLane&) = delete;
    AsyncLane& operator=(const AsyncLane&) = delete;

    // Runs `work` on a lane thread.
    void submit(Work work);
    // Hands `work` to the main loop (through `post`).
    void post(Work work) const { post_(std::move(work)); }

private:
    Post post_;
    std::shared_ptr<core::Channel<Work>> queue_ = std::make_shared<core::Channel<Work>>();
    std::vector<std::thread> threads_;
};

}  // namespace ferrowin::app::commands
