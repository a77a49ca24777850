#pragma once
// Ticks in a row on which writing failed. A writer that keeps failing (a full
// disk) would otherwise record nothing for ever while the client shows a running
// recording, so five seconds of failures end the recording.

class WriterFailures {
public:
    explicit WriterFailures(int ticksPerSecond) : limit_(5 * ticksPerSecond) {}
    void clear() { count_ = 0; }
    // Counts one more failed tick; true once they have lasted five seconds.
    bool oneMoreIsTooMany() { return ++count_ >= limit_; }

private:
    int limit_;
    int count_ = 0;
};
