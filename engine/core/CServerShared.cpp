/*
 * Keeps the upload-cancel flag and the two queue pointers behind a named lock, and each accessor
 * waits at most kLockWaitMs for it. When the wait fails, getters return false or nullptr and
 * setters return false without changing anything, so callers must read those results as "unknown",
 * not as a stored value.
 */
#include "engine/core/CServerShared.h"

CServerShared& CServerShared::instance() {
    static CServerShared shared;
    return shared;
}

CServerShared::CServerShared(const char* lockName) : lock_(lockName) {}

bool CServerShared::uploadCancel() {
    platform::NamedLockGuard g(lock_, kLockWaitMs);
    return g.acquired() && uploadCancel_;
}

bool CServerShared::setUploadCancel(bool v) {
    platform::NamedLockGuard g(lock_, kLockWaitMs);
    if (!g.acquired()) return false;
    uploadCancel_ = v;
    return true;
}

bool CServerShared::registerQueues(CcmdQueue* mainQueue, CcmdQueue* encoderQueue) {
    platform::NamedLockGuard g(lock_, kLockWaitMs);
    if (!g.acquired()) return false;
    main_ = mainQueue;
    encoder_ = encoderQueue;
    return true;
}

CcmdQueue* CServerShared::mainQueue() {
    platform::NamedLockGuard g(lock_, kLockWaitMs);
    return g.acquired() ? main_ : nullptr;
}

CcmdQueue* CServerShared::encoderQueue() {
    platform::NamedLockGuard g(lock_, kLockWaitMs);
    return g.acquired() ? encoder_ : nullptr;
}
