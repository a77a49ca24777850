#pragma once
// Timers on timerfd (CLOCK_MONOTONIC): one-shot or periodic, waited on like an Event.
#include "platform/Event.h"

namespace platform {

class Timer {
public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fires once after dueMs; returns false (errno kept) when the kernel refuses.
    bool armOnce(long long dueMs);
    // Fires every periodMs, first after one period.
    bool armPeriodic(long long periodMs);
    void disarm();
    // Expirations since the last consume (0 when none); never blocks.
    unsigned long long consume();
    bool wait(int timeoutMs);
    int fd() const { return fd_; }
    Waitable waitable() const { return {fd_, true}; }

private:
    int fd_ = -1;
};

}  // namespace platform
