#pragma once
// Thread-safe FIFO without a capacity limit. The lock guards only the container;
// records are copied in and out, never acted on under the lock.
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>

template <typename T>
class CmessageQueue {
public:
    CmessageQueue() = default;
    CmessageQueue(const CmessageQueue&) = delete;
    CmessageQueue& operator=(const CmessageQueue&) = delete;
    // Derived destructors must call drain() themselves: dispose() is virtual and
    // would not reach the derived hook from here.
    virtual ~CmessageQueue() = default;

    virtual int push(const T& item) {
        std::lock_guard lk(mutex_);
        items_.push_back(item);
        count_.store(items_.size(), std::memory_order_relaxed);
        return 0;
    }

    virtual bool discard() {
        std::lock_guard lk(mutex_);
        if (items_.empty()) return false;
        items_.pop_front();
        count_.store(items_.size(), std::memory_order_relaxed);
        return true;
    }

    virtual bool pop(T& out) {
        std::lock_guard lk(mutex_);
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        count_.store(items_.size(), std::memory_order_relaxed);
        return true;
    }

    virtual bool peek(T& out) {
        std::lock_guard lk(mutex_);
        if (items_.empty()) return false;
        out = items_.front();
        return true;
    }

    // Hands every element to dispose(). The elements are moved out first so that
    // dispose() runs without the lock.
    virtual void drain() {
        std::deque<T> taken;
        {
            std::lock_guard lk(mutex_);
            taken.swap(items_);
            count_.store(0, std::memory_order_relaxed);
        }
        for (auto& item : taken) dispose(item);
    }

    // Never waits for the lock: the count is kept beside the container.
    virtual std::size_t size() const { return count_.load(std::memory_order_relaxed); }

    virtual void dispose(T&) {}

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::atomic<std::size_t> count_{0};
};
