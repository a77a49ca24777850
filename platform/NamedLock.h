#pragma once
// Cross-process named lock: an flock()-ed file in the per-user runtime folder,
// paired with an in-process mutex because flock does not exclude threads that
// share one open file.
#include <memory>
#include <string>

namespace platform {

enum class LockResult { Acquired, Timeout, Failed };

class NamedLock {
public:
    // The lock file is <runtimeDir()>/<name>.lock, created on first use.
    explicit NamedLock(const std::string& name);
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Waits at most timeoutMs (negative: forever). A lock whose holder died is
    // simply free again (the kernel drops flocks with the process).
    LockResult lock(int timeoutMs);
    void unlock();
    bool valid() const;
    // errno of the last failure, for log lines.
    int lastError() const { return lastError_; }
    const std::string& name() const { return name_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string name_;
    int lastError_ = 0;
};

// RAII holder; check acquired() before touching what the lock guards.
class NamedLockGuard {
public:
    NamedLockGuard(NamedLock& l, int timeoutMs) : lock_(l), result_(l.lock(timeoutMs)) {}
    ~NamedLockGuard() { if (result_ == LockResult::Acquired) lock_.unlock(); }
    NamedLockGuard(const NamedLockGuard&) = delete;
    NamedLockGuard& operator=(const NamedLockGuard&) = delete;
    bool acquired() const { return result_ == LockResult::Acquired; }
    LockResult result() const { return result_; }

private:
    NamedLock& lock_;
    LockResult result_;
};

}  // namespace platform
