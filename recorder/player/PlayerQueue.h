#pragma once
// A bounded FIFO between the player's threads. A full queue makes the producer
// wait (that is how decoding keeps pace with playing); clear() and close() wake
// every waiter. The lock guards only the container.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace player {

template <typename T>
class PlayerQueue {
public:
    explicit PlayerQueue(std::size_t capacity) : capacity_(capacity) {}
    PlayerQueue(const PlayerQueue&) = delete;
    PlayerQueue& operator=(const PlayerQueue&) = delete;

    // Waits for room; false when the queue was closed meanwhile.
    bool push(T item) {
        std::unique_lock lk(mutex_);
        room_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }

    // Waits up to the timeout for an item.
    bool pop(T& out, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mutex_);
        if (!ready_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); })) return false;
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return true;
    }

    bool tryPop(T& out) { return pop(out, std::chrono::milliseconds(0)); }

    // Looks at the front without taking it; the copy is made under the lock, so
    // T should be cheap to copy (shared image data).
    bool peek(T& out) {
        std::lock_guard lk(mutex_);
        if (items_.empty()) return false;
        out = items_.front();
        return true;
    }

    void clear() {
        std::deque<T> dropped;
        {
            std::lock_guard lk(mutex_);
            dropped.swap(items_);
            room_.notify_all();
        }
    }

    void close() {
        std::lock_guard lk(mutex_);
        closed_ = true;
        room_.notify_all();
        ready_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lk(mutex_);
        return items_.size();
    }

    // Whether a push would wait now (only the producer adds, so the answer holds
    // for it until it pushes).
    bool full() const {
        std::lock_guard lk(mutex_);
        return !closed_ && items_.size() >= capacity_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace player
