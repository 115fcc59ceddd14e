// Faults and holds injected at the core's system-call layer: a call that
// fails with a chosen errno, or a worker held at a known point until the
// test lets it go.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/file_system.hpp"

namespace ferrowin::test {

namespace fs = std::filesystem;
using core::platform::Call;

// Installs a hook for its lifetime; `decide` answers an errno or 0.
class FaultHook {
public:
    explicit FaultHook(std::function<int(Call, const fs::path&)> decide) {
        core::platform::set_fault_hook(std::move(decide));
    }
    ~FaultHook() { core::platform::set_fault_hook({}); }
    FaultHook(const FaultHook&) = delete;
    FaultHook& operator=(const FaultHook&) = delete;
};

// Holds every open of a file directly inside `folder` (the read of an
// arriving file) until released; the first held open then fails with
// `first_fails_with` when that is not 0. The threads held are the workers
// busy with a file, so waiting() counts them.
class OpenGate {
public:
    explicit OpenGate(fs::path folder, int first_fails_with = 0) : state_(std::make_shared<State>()) {
        state_->folder = std::move(folder);
        state_->first_fails_with = first_fails_with;
        core::platform::set_fault_hook([state = state_](Call call, const fs::path& path) {
            if (call != Call::Open || path.parent_path() != state->folder) return 0;
            std::unique_lock lock(state->mutex);
            ++state->waiting;
            state->changed.wait(lock, [&] { return state->released; });
            --state->waiting;
            return std::exchange(state->first_fails_with, 0);
        });
    }
    ~OpenGate() {
        core::platform::set_fault_hook({});
        release();
    }
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    std::size_t waiting() const {
        const std::lock_guard lock(state_->mutex);
        return state_->waiting;
    }

    void release() {
        const std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        fs::path folder;
        int first_fails_with = 0;
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t waiting = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace ferrowin::test
