#pragma once
// Values the engine's threads share with the command processor: the running flag,
// the upload-cancel flag and the registry of the main and encoder queues. The
// last two are guarded by the named lock "KivexServerMutex"; a caller that does
// not get it within 100 ms reads false or no queue.
#include <atomic>

#include "platform/NamedLock.h"

class CcmdQueue;

class CServerShared {
public:
    static CServerShared& instance();
    explicit CServerShared(const char* lockName = "KivexServerMutex");

    bool running() const { return running_.load(); }
    void setRunning(bool v) { running_.store(v); }

    bool uploadCancel();
    // False when the lock could not be had and nothing changed.
    bool setUploadCancel(bool v);

    bool registerQueues(CcmdQueue* mainQueue, CcmdQueue* encoderQueue);
    CcmdQueue* mainQueue();
    CcmdQueue* encoderQueue();

    // Long enough for any holder (who only copies a pointer or a flag), short
    // enough that a hook callback never stalls input.
    static constexpr int kLockWaitMs = 100;

private:
    std::atomic<bool> running_{false};
    platform::NamedLock lock_;
    bool uploadCancel_ = false;
    CcmdQueue* main_ = nullptr;
    CcmdQueue* encoder_ = nullptr;
};
