#pragma once
// The logger thread: owns "LogThreadCommandEvent", appends every line it is handed
// (internal command 27) to the day's file, and ends on internal command 18.
// While it runs, writers only queue; before it starts and after it ends they
// append directly, so start-up and shutdown lines are not lost.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/WorkerThread.h"
#include "common/queue/CcmdQueue.h"

class CLogger;

class CLoggerThread {
public:
    static constexpr int kWaitMs = 5000;       // idle wake-up; nothing is due on it
    static constexpr int kStopWaitMs = 15000;  // the bounded join every worker gets

    explicit CLoggerThread(CLogger& logger);
    CLoggerThread();  // the process's logger
    // Stops (bounded) and joins.
    virtual ~CLoggerThread();
    CLoggerThread(const CLoggerThread&) = delete;
    CLoggerThread& operator=(const CLoggerThread&) = delete;

    // Starts run() on a thread of its own; waits until the queue is attached so that
    // lines logged right after start() already go through it.
    void start();
    // The loop; returns on command 18 or a failed wait.
    virtual void run();
    // Pushes command 18 (origin 2) and waits at most timeoutMs for the running flag
    // to clear; true when it did. A thread that does not end in time is abandoned.
    bool stop(int timeoutMs = kStopWaitMs);

    bool running() const;
    CcmdQueue& queue();

private:
    // Shared with the thread so that an abandoned thread never touches a freed object.
    struct State {
        CcmdQueue queue{"LogThreadCommandEvent"};
        std::atomic<bool> running{false};
        std::atomic<bool> attached{false};
        std::mutex mutex;
        std::condition_variable changed;
    };
    static void loop(CLogger& logger, State& state);

    CLogger& logger_;
    std::shared_ptr<State> state_;
    std::unique_ptr<WorkerThread> thread_;
};
