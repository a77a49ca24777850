#include "engine/core/CEngineThread.h"

#include <chrono>

#include "common/log/CLoggerThread.h"
#include "common/log/Log.h"
#include "engine/core/COutboundThread.h"

CEngineThread::CEngineThread(ShutdownCallback shutdown, CLoggerThread* logger,
                             COutboundThread* outbound, CCommandProcessor::Deps deps)
    : shutdown_(std::move(shutdown)), logger_(logger), outbound_(outbound), deps_(deps) {}

CEngineThread::~CEngineThread() { join(); }

void CEngineThread::start() {
    thread_ = std::thread([this] {
        run();
        finished_.store(true);
    });
}

void CEngineThread::join() {
    if (thread_.joinable()) thread_.join();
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
        if (outbound_) outbound_->requestStop();
        if (logger_) logger_->stop();
        while ((outbound_ && outbound_->running()) || (logger_ && logger_->running()))
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    } catch (...) {
        // Shutting down regardless: the callback below must run.
    }
    if (shutdown_) shutdown_();
}
