/*
 * A FIFO of recorder commands guarded by a named lock that is waited on for at most kLockWaitMs.
 * push appends, releases the lock and then calls the notifier; pop takes the front record. acquire
 * turns a failed wait into a logged error and the -1 or -2 that each caller returns. A lock
 * time-out or a failed notification sets the process-wide queueError flag, and the next successful
 * push clears it.
 */
#include "common/queue/CMainCmdQueue.h"

#include <string>

#include "common/log/Log.h"

std::atomic<bool>& CMainCmdQueue::queueError() {
    // A function-local static, so every queue in the process shares this one flag.
    static std::atomic<bool> flag{false};
    return flag;
}

CMainCmdQueue::CMainCmdQueue(Notifier notifier, std::string lockName)
    : notifier_(std::move(notifier)), lock_(lockName) {}

// 0 when acquired, else the result the caller returns.
int CMainCmdQueue::acquire(const char* what) {
    switch (lock_.lock(kLockWaitMs)) {
    case platform::LockResult::Acquired:
        return 0;
    case platform::LockResult::Timeout:
        queueError() = true;
        logLine(2, std::string("ERROR: Unable to acquire mutex on message queue: ") + what +
                       " because of timeout");
        return -1;
    case platform::LockResult::Failed:
        break;
    }
    logLine(2, std::string("ERROR: Unable to acquire mutex on message queue: ") + what +
                   " - general failure");
    return -2;
}

int CMainCmdQueue::push(const RecorderCommand& record) {
    if (int r = acquire("push(&data)")) return r;
    items_.push_back(record);
    lock_.unlock();
    // Cleared before the notification so that a failed post below sets it again; a successful
    // append alone clears an earlier error.
    queueError() = false;
    if (notifier_) {
        int err = notifier_();
        // kQueueFull is not treated as an error because the record is already queued; the result
        // stays 1 either way.
        if (err != 0 && err != kQueueFull) {
            queueError() = true;
            logLine(2, "Error posting cmdQueue notification message: " + std::to_string(err));
        }
    }
    return 1;
}

int CMainCmdQueue::pop(RecorderCommand& out) {
    if (int r = acquire("pop(&data)")) return r;
    int took = 0;
    if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        took = 1;
    }
    lock_.unlock();
    return took;
}

int CMainCmdQueue::size() {
    // A lock failure reads as an empty queue, although acquire still logs it and a time-out still
    // sets queueError.
    if (acquire("size()") != 0) return 0;
    int n = static_cast<int>(items_.size());
    lock_.unlock();
    return n;
}
