#include "engine/core/CEngineThread.h"

#include "common/log/CLoggerThread.h"
#include "common/log/Log.h"
#include "engine/core/COutboundThread.h"

CEngineThread::CEngineThread(ShutdownCallback shutdown, CLoggerThread* logger,
                             COutboundThread* outbound, CCommandProcessor::Deps deps)
    : shutdown_(std::move(shutdown)), logger_(logger), outbound_(outbound), deps_(deps) {}

CEngineThread::~CEngineThread() { join(); }

void CEngineThread::start() {
    thread_ = std::make_unique<WorkerThread>("Engine Main", [this] {
        run();
        finished_.store(true);
    });
}

void CEngineThread::join() {
    if (thread_) thread_->tryJoin(-1);
}

void CEngineThread::run() {
    try {
        logLine(3, "Lumora Server starting");
        {
            CCommandProcessor processor(deps_);
            processor.run();
            logLine(3, "Lumora Server shutting down");
        }
    } catch (const std::exception& e) {
        logLine(2, std::string("CEngineThread::run - ") + e.what());
    } catch (...) {
        logLine(2, "CEngineThread::run - unexpected exception");
    }
    try {
        // A job cut short by the stop says so to the client: before its messages can
        // no longer leave.
        if (deps_.jobs) deps_.jobs->stopAll();
    } catch (const std::exception& e) {
        logLine(2, std::string("CEngineThread::run - stopping the jobs: ") + e.what());
    } catch (...) {
        logLine(2, "CEngineThread::run - stopping the jobs failed");
    }
    try {
        if (outbound_) {
            outbound_->requestStop();
            if (!outbound_->join(kStopWaitMs)) logLine(2, "Timeout waiting for COutboundThread to end");
        }
        // Waits on the logger's own signal, bounded.
        if (logger_) logger_->stop();
    } catch (...) {
        // Shutting down regardless: the callback below must run.
    }
    if (shutdown_) shutdown_();
}
