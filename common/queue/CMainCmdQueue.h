#pragma once
// The recorder's main command queue ("WM_RECORDER_COMMAND"): guarded by the
// cross-process named lock "KivexMainCmdMx" so that a wedged holder makes pushes
// fail after 1000 ms instead of blocking the caller.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "platform/NamedLock.h"

// One action for the recorder's main window.
struct RecorderCommand {
    std::int32_t source = 0;
    std::int32_t action = 0;
    std::int32_t p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    std::u16string text;
};

class CMainCmdQueue {
public:
    // Posts the notification to the main window; returns 0 on success or an
    // error number (kQueueFull when the window's queue is full).
    using Notifier = std::function<int()>;
    static constexpr int kQueueFull = 1816;  // "not enough quota": the window will drain anyway
    static constexpr int kLockWaitMs = 1000;

    explicit CMainCmdQueue(Notifier notifier, std::string lockName = "KivexMainCmdMx");

    // 1 after the append; -1 on lock time-out, -2 when the lock wait failed.
    int push(const RecorderCommand& record);
    // 1 when a record was taken, 0 when empty; -1 / -2 as push.
    int pop(RecorderCommand& out);
    // The count, or 0 when the lock could not be had.
    int size();

    // Set by failed lock waits and failed posts; read by logging and the engine client.
    static std::atomic<bool>& queueError();

private:
    int acquire(const char* what);
    Notifier notifier_;
    platform::NamedLock lock_;
    std::deque<RecorderCommand> items_;
};
