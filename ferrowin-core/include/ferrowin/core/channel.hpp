// A multi-producer, multi-consumer queue, bounded or unbounded, that can be
// closed: receivers drain what is queued and then see the end. A Waker lets
// one thread wait on several channels at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ferrowin::core {

// Woken by every send and close of the channels it is added to. Read
// generation() before looking at the channels, then wait for it to move on,
// so that no wake-up between the look and the wait is missed.
class Waker {
public:
    void wake() {
        {
            std::lock_guard lock(mutex_);
            ++generation_;
        }
        changed_.notify_all();
    }

    std::uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    // Waits until the generation differs from `seen` or the deadline passes.
    template <class Clock, class Duration>
    void wait_until(std::uint64_t seen, std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return generation_ != seen; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;
};

template <class T>
class Channel {
public:
    // No capacity: unbounded.
    explicit Channel(std::optional<std::size_t> capacity = std::nullopt) : capacity_(capacity) {}

    // Never waits. False when the channel is full or closed (the value is dropped).
    bool try_send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || (capacity_ && queue_.size() >= *capacity_)) return false;
            queue_.push_back(std::move(value));
            if (!wakers_.empty()) wake_locked();
        }
        ready_.notify_one();
        return true;
    }

    // Waits for a value; nothing once the channel is closed and drained.
    std::optional<T> recv() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        return pop_locked();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            wake_locked();
        }
        ready_.notify_all();
    }

    // A value is waiting, or the channel is closed: recv would not wait.
    bool ready() const {
        std::lock_guard lock(mutex_);
        return closed_ || !queue_.empty();
    }

    void add_waker(std::shared_ptr<Waker> waker) {
        std::lock_guard lock(mutex_);
        wakers_.push_back(std::move(waker));
    }

    void remove_waker(const std::shared_ptr<Waker>& waker) {
        std::lock_guard lock(mutex_);
        std::erase(wakers_, waker);
    }

private:
    // Waker locks nest inside the channel lock and never the other way round.
    void wake_locked() {
        for (const auto& waker : wakers_) waker->wake();
    }

    std::optional<T> pop_locked() {
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    const std::optional<std::size_t> capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
    std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace ferrowin::core
