#pragma once
// How long the writer has been failing. A writer that keeps failing (a full disk)
// would otherwise record nothing for ever while the client shows a running
// recording, so five seconds of failure end the recording. Time, not a count of
// failed ticks: once the file stops taking writes, many ticks still end without an
// error (a repeated FLV frame, a packet held back for interleaving).
#include <chrono>

class WriterFailures {
public:
    // After every tick. failing: the tick threw, or the file no longer takes writes.
    bool lastedTooLong(bool failing) {
        if (!failing) {
            failing_ = false;
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!failing_) {
            failing_ = true;
            since_ = now;
        }
        return now - since_ >= kGiveUpAfter;
    }

private:
    static constexpr std::chrono::seconds kGiveUpAfter{5};
    // A flag beside a plain time point: GCC's optimiser takes an optional time
    // point for uninitialised and the release build treats that warning as an error.
    bool failing_ = false;
    std::chrono::steady_clock::time_point since_{};
};
