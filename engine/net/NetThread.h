#pragma once
// A worker thread of the online services: an object with a run operation and a
// stop request. Errors never leave run(): the thread catches and logs them.
#include <atomic>
#include <memory>
#include <string>

#include "common/WorkerThread.h"

namespace net {

class NetThread {
public:
    explicit NetThread(std::string name) : name_(std::move(name)) {}
    virtual ~NetThread();
    NetThread(const NetThread&) = delete;
    NetThread& operator=(const NetThread&) = delete;

    void start();
    void requestStop() { stop_.store(true); }
    bool stopRequested() const { return stop_.load(); }
    // For the thread's HTTP clients, so a stop ends a transfer at once.
    const std::atomic<bool>* stopFlag() const { return &stop_; }
    bool finished() const { return finished_.load(); }
    // True when the thread ended within timeoutMs (it is then joined).
    bool join(int timeoutMs);
    const std::string& name() const { return name_; }

    // Bounded wait for a stopping thread.
    static constexpr int kJoinTimeoutMs = 15000;

protected:
    virtual void run() = 0;

private:
    void body();

    std::string name_;
    std::unique_ptr<WorkerThread> thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace net
