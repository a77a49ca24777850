#pragma once
// The recording session's lock: one operation at a time, plus a stop flag that a
// thread waiting for the lock wakes on. The encoder thread, when its run ends by
// itself, must clean up unless a stop is under way, and that stop may be holding
// the lock while it waits for the encoder thread: the encoder's wait ends on either.
#include <condition_variable>
#include <mutex>

class SessionLock {
public:
    // BasicLockable, for std::lock_guard.
    void lock() {
        std::unique_lock lk(mutex_);
        changed_.wait(lk, [&] { return !held_; });
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard lk(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

    // Takes the lock unless a stop is (or becomes) under way; false then, without it.
    bool lockUnlessStopping() {
        std::unique_lock lk(mutex_);
        changed_.wait(lk, [&] { return !held_ || stopping_; });
        if (stopping_) return false;
        held_ = true;
        return true;
    }

    // A stop begins (before it takes the lock) and ends.
    void setStopping(bool stopping) {
        {
            std::lock_guard lk(mutex_);
            stopping_ = stopping;
        }
        changed_.notify_all();
    }
    bool stopping() const {
        std::lock_guard lk(mutex_);
        return stopping_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool stopping_ = false;
};
