// A multi-producer, multi-consumer queue, bounded or unbounded, that can be
// closed: receivers drain what is queued and then see the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace ferrowin::core {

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

    // Like recv, but gives up at the deadline.
    template <class Clock, class Duration>
    std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; });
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
        }
        ready_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Closed and nothing left to receive.
    bool is_drained() const {
        std::lock_guard lock(mutex_);
        return closed_ && queue_.empty();
    }

private:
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
};

}  // namespace ferrowin::core
