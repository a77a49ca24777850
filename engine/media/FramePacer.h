#pragma once
// The recording's clock: frame periods from the frame rate, pauses taken out of the
// time, how many frames are due at a moment, and the frames written and dropped.
// A recording that starts paused starts its clock at the first resume. Times are
// steady-clock microseconds; used by the encoder thread only.
#include <cstdint>

class FramePacer {
public:
    // The timer period for a frame rate, in whole milliseconds (timerfd ticks are as
    // fine as the period asks): every frame slot is this long.
    static int PeriodMs(int frameRate) { return static_cast<int>(1000.0 / frameRate + 0.5); }

    // A recording begins now; startPaused: its clock starts at the first resume.
    // exactSlots: frame slots of 1/frameRate s to the microsecond, the timer ticking a
    // little faster (a file timed by frame count must keep to real time at 30 fps,
    // where whole milliseconds would drift by 1 %).
    void begin(int frameRate, bool startPaused, std::int64_t now, bool exactSlots = false);
    // The recording ended; the next one starts running unless told otherwise.
    void end() { startPaused_ = false; }

    int frameRate() const { return frameRate_; }
    int periodMs() const { return periodMs_; }
    long long unitMicros() const { return unitMicros_; }
    bool paused() const { return paused_; }
    // Started paused and not resumed yet.
    bool notStarted() const { return startPaused_; }

    // True when this began a pause (a second pause keeps the first one's start).
    bool pause(std::int64_t now);
    // Ends a pause (or the wait for the first resume); true when the clock restarted
    // from now, so the frame timer must be re-armed with it.
    bool resume(std::int64_t now);

    // Recording time at now: time since the start with the pauses left out.
    long long videoMicros(std::int64_t now) const { return now - startTime_ - pausedTotal_; }
    // Frames due at the recording time videoMicros that are not written yet.
    long long framesDue(long long videoMicros) const { return videoMicros / unitMicros_ - framesWritten_; }
    // The start of the latest frame slot due at that time.
    long long slotStart(long long videoMicros) const { return (videoMicros / unitMicros_) * unitMicros_; }
    // The time recorded so far, pauses left out (0 while it never started).
    long long recordedMicros(std::int64_t now) const;

    void written(int frames) { framesWritten_ += frames; }
    // extra frames were due at once: the picture repeats, counted as dropped.
    void dropped(int extra);
    int framesWritten() const { return framesWritten_; }
    int droppedFrames() const { return dropped_; }
    int maxDrop() const { return maxDrop_; }

private:
    int frameRate_ = 7;
    int periodMs_ = 143;
    long long unitMicros_ = 143000;
    std::int64_t startTime_ = 0;
    bool paused_ = false;
    bool startPaused_ = false;
    long long pauseStart_ = 0;  // recording time the pause began (0: none or not started)
    long long pausedTotal_ = 0;
    int framesWritten_ = 0;
    int dropped_ = 0;
    int maxDrop_ = 0;
};
