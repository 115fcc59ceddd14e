// Waiting for something another thread or process does, with a deadline
// instead of a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ferrowin::test {

using namespace std::chrono_literals;

// Polls until the condition holds (true) or the deadline passes (false).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace ferrowin::test
