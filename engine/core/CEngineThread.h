#pragma once
// The engine main thread: runs the command processor until the running flag
// clears, then stops the outbound worker and the logger thread, waits for both,
// and calls the shutdown callback that ends the process's door loop.
#include <atomic>
#include <functional>
#include <memory>

#include "common/WorkerThread.h"
#include "engine/core/CCommandProcessor.h"

class CLoggerThread;
class COutboundThread;

class CEngineThread {
public:
    using ShutdownCallback = std::function<void()>;
    // The bounded join every worker gets: the outbound worker ends with its current
    // delivery, which a stuck client may hold up; the shutdown goes on regardless.
    static constexpr int kStopWaitMs = 15000;

    // Either worker may be null (not started); the processor gets deps.
    CEngineThread(ShutdownCallback shutdown, CLoggerThread* logger, COutboundThread* outbound,
                  CCommandProcessor::Deps deps = {});
    // Joins the thread.
    virtual ~CEngineThread();
    CEngineThread(const CEngineThread&) = delete;
    CEngineThread& operator=(const CEngineThread&) = delete;

    void start();
    virtual void run();
    bool finished() const { return finished_.load(); }
    void join();

private:
    ShutdownCallback shutdown_;
    CLoggerThread* logger_;
    COutboundThread* outbound_;
    CCommandProcessor::Deps deps_;
    std::atomic<bool> finished_{false};
    // The body uses this object: joined without a limit.
    std::unique_ptr<WorkerThread> thread_;
};
