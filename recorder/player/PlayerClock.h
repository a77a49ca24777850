#pragma once
// The time the player is at, in seconds of the file. With sound it follows the
// sound card: the sound thread anchors it at the time of what is being heard and
// it runs on with the wall clock between anchors. Without sound it is the wall
// clock alone. Any thread.
#include <chrono>
#include <mutex>

namespace player {

class PlayerClock {
public:
    using Clock = std::chrono::steady_clock;

    // The time heard right now (from the sound thread).
    void anchor(double seconds) {
        std::lock_guard lk(mutex_);
        if (paused_) return;
        at_ = seconds;
        since_ = Clock::now();
    }
    // A jump (seek, restart): the clock stands at this time.
    void set(double seconds) {
        std::lock_guard lk(mutex_);
        at_ = seconds;
        since_ = Clock::now();
    }
    void setPaused(bool paused) {
        std::lock_guard lk(mutex_);
        if (paused == paused_) return;
        if (paused) at_ = nowLocked();
        since_ = Clock::now();
        paused_ = paused;
    }
    bool paused() const {
        std::lock_guard lk(mutex_);
        return paused_;
    }
    double now() const {
        std::lock_guard lk(mutex_);
        return nowLocked();
    }

private:
    double nowLocked() const {
        if (paused_) return at_;
        return at_ + std::chrono::duration<double>(Clock::now() - since_).count();
    }
    mutable std::mutex mutex_;
    double at_ = 0;
    Clock::time_point since_ = Clock::now();
    bool paused_ = true;
};

}  // namespace player
