/*
 * Keeps the recording clock's state. begin sets the frame period and clears the counters; pause
 * and resume move pauseStart_ and pausedTotal_; recordedMicros reads the time with the pauses left
 * out.
 */
#include "engine/media/FramePacer.h"

#include <algorithm>

void FramePacer::begin(int frameRate, bool startPaused, std::int64_t now, bool exactSlots) {
    frameRate_ = frameRate;
    periodMs_ = PeriodMs(frameRate);
    unitMicros_ = static_cast<long long>(periodMs_) * 1000;
    if (exactSlots && frameRate > 0) {
        // The slot is rounded to the nearest microsecond. At 7 fps, (1000000 + 3) / 7 = 142857 µs,
        // while the timer ticks every 1000 / 7 = 142 ms, a little ahead of the slots.
        unitMicros_ = (1000000LL + frameRate / 2) / frameRate;
        periodMs_ = std::max(1, 1000 / frameRate);
    }
    framesWritten_ = dropped_ = maxDrop_ = 0;
    pauseStart_ = pausedTotal_ = 0;
    startPaused_ = startPaused;
    paused_ = startPaused;
    // The clock and the frame timer start together, so that tick k finds k frames due.
    startTime_ = now;
}

bool FramePacer::pause(std::int64_t now) {
    if (paused_) return false;
    paused_ = true;
    pauseStart_ = now - startTime_;
    return true;
}

bool FramePacer::resume(std::int64_t now) {
    bool restarted = false;
    if (startPaused_) {
        startPaused_ = false;
        pauseStart_ = 0;
        pausedTotal_ = 0;
        startTime_ = now;
        restarted = true;
    } else if (paused_ && pauseStart_ > 0) {
        // Adds the pause's length to pausedTotal_. For example, paused at 5 s since the start and
        // resumed at 8 s adds 3 s.
        pausedTotal_ += (now - startTime_) - pauseStart_;
        pauseStart_ = 0;
    } else if (paused_) {
        // Paused in the very first microsecond: nothing to take out, start afresh.
        startTime_ = now;
        restarted = true;
    }
    paused_ = false;
    return restarted;
}

long long FramePacer::recordedMicros(std::int64_t now) const {
    if (startPaused_) return 0;
    return std::max(0LL, (paused_ && pauseStart_ > 0 ? pauseStart_ : now - startTime_) - pausedTotal_);
}

void FramePacer::dropped(int extra) {
    dropped_ += extra;
    maxDrop_ = std::max(maxDrop_, extra);
}
