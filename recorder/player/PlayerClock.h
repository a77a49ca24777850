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
        waiting_ = false;
    }
    // A jump (seek, start): the clock stands at this time. With waitForSound it
    // stays there until the sound thread's first anchor: the sound takes a moment
    // to reach the speaker and the picture must not run ahead of it.
    void set(double seconds, bool waitForSound) {
        std::lock_guard lk(mutex_);
        at_ = seconds;
        since_ = Clock::now();
        waiting_ = waitForSound;
    }
    // The sound will not come (it failed or ended): run on the wall clock.
    void stopWaiting() {
        std::lock_guard lk(mutex_);
        if (!waiting_) return;
        waiting_ = false;
        since_ = Clock::now();
    }
    bool waiting() const {
        std::lock_guard lk(mutex_);
        return waiting_;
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
        if (paused_ || waiting_) return at_;
        return at_ + std::chrono::duration<double>(Clock::now() - since_).count();
    }
    mutable std::mutex mutex_;
    double at_ = 0;
    Clock::time_point since_ = Clock::now();
    bool paused_ = true;
    bool waiting_ = false;
};

}  // namespace player
