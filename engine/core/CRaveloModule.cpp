/*
 * Runs the engine process. run() opens the door, makes it the event channel and starts a startup
 * thread, then serves the door on the calling thread. The startup thread waits for the client's
 * PostAdvise, a refused version or a termination, and then prepares settings and logging from the
 * client's folder. It starts the logger thread, the outbound worker and finally the engine main
 * thread, whose shutdown callback ends the door loop. After that, run() joins the threads, stops
 * leftover workers and saves the usage counters.
 */
#include "engine/core/CRaveloModule.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>

#include "common/EngineCodes.h"
#include "common/UserUnit.h"
#include "common/config/CConfig.h"
#include "common/folders/FileIO.h"
#include "common/folders/WorkPaths.h"
#include "common/folders/WorkRecovery.h"
#include "common/log/CLogger.h"
#include "common/log/CLoggerThread.h"
#include "common/log/Log.h"
#include "common/queue/CinboundQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CEngineThread.h"
#include "engine/core/COutboundThread.h"
#include "engine/core/CServerShared.h"
#include "engine/core/CUserStats.h"

namespace {

// Gives the logger thread and the outbound worker a moment to enter their loops
// before the next thread starts using them.
constexpr int kThreadStartPauseMs = 10;

// Only the folder and the tick callback come from the module; every other door option keeps its
// default.
CDoorServer::Options doorOptions(const CRaveloModule::Options& o, std::function<void()> onTick) {
    CDoorServer::Options d;
    d.folder = o.doorFolder;
    d.onTick = std::move(onTick);
    return d;
}

// The registration text handed unchanged to userunit::runVerb for every registration verb.
const userunit::Registration kRegistration{
    "ravelo", "Ravelo", "Lumora engine (Ravelo)",
    "AppID={88075BC0-6F6E-44A1-AE67-4A15C13C7912}\n"
    "CLSID={0BB891B3-0BAC-486d-845B-A0788BD95CBB}\n"
    "ProgID=Ravelo.LRCommunicator.1\n"
    "VersionIndependentProgID=Ravelo.LRCommunicator\n"
    "Description=LRCommunicator Class\n"
    "TypeLib={4D77372F-C1CF-44c6-9C68-EC1483E05428}\n"};

}  // namespace

CRaveloModule::CRaveloModule() : CRaveloModule(Options{}) {}

// Members are built in declaration order, and this relies on it: options_ comes before the
// communicator that takes its video reader, and the communicator before the door that serves it.
// The communicator's other dependencies stay null and so fall back to the process-wide queues and
// values.
CRaveloModule::CRaveloModule(Options options)
    : options_(std::move(options)),
      communicator_(CLRCommunicator::Deps{nullptr, nullptr, nullptr, options_.videoSize, {}}),
      door_(communicator_, doorOptions(options_, [this] { onTick(); })) {}

// Ends the door loop, then joins the startup thread before touching the pointers it fills. The
// engine thread is destroyed, which joins it, before the workers it uses are stopped.
CRaveloModule::~CRaveloModule() {
    requestShutdown();
    if (startup_) startup_->tryJoin(-1);
    engine_.reset();
    stopWorkers();
}

std::string CRaveloModule::unitFilePath() { return userunit::unitFilePath("ravelo"); }

std::string CRaveloModule::registrationFilePath() { return userunit::registrationFilePath("ravelo"); }

bool CRaveloModule::runVerb(const std::string& arg, int& exitCode) {
    return userunit::runVerb(arg, kRegistration, exitCode);
}

void CRaveloModule::requestShutdown() { door_.stop(); }

// Only stores a flag and sets an event; the startup wait and onTick pick them up.
void CRaveloModule::requestTerminate() {
    terminateRequested_.store(true);
    terminate_.set();
}

int CRaveloModule::run() {
    // Each open result maps to its own exit code, and nothing else is started unless the door is
    // listening.
    switch (door_.open()) {
    case CDoorServer::OpenResult::Listening: break;
    case CDoorServer::OpenResult::AlreadyRunning:
        std::fprintf(stderr, "ravelo: %s\n", door_.lastError().c_str());
        return kExitAlreadyRunning;
    case CDoorServer::OpenResult::Failed:
        std::fprintf(stderr, "ravelo: cannot open the door: %s\n", door_.lastError().c_str());
        return kExitDoorFailed;
    }
    // Set before the startup thread exists, so the door is the event channel before any worker can
    // fire.
    communicator_.setEventChannel(&door_);
    startup_ = std::make_unique<WorkerThread>("Engine Startup", [this] { startupRoutine(); });

    // The module thread: serves the door until the shutdown callback ends it.
    door_.run();

    // Joined without a limit: startup may still be building the workers, and engine_ is read only
    // once it has finished.
    if (startup_) startup_->tryJoin(-1);
    if (engine_) engine_->join();
    // Only after a failed start are the workers still there.
    stopWorkers();
    communicator_.setEventChannel(nullptr);
    door_.close();
    // Counters are saved only when an engine thread was created, so a refused or absent client
    // leaves the saved file as it was.
    if (engineStarted_.load()) {
        if (!CUserStats::instance().save())
            std::fprintf(stderr, "ravelo: cannot save the usage counters to %s\n",
                         CUserStats::instance().path().c_str());
    }
    return kExitOk;
}

void CRaveloModule::onTick() {
    // A refused client version or a termination request must stop the engine even
    // when it arrived while the processor was still setting its running flag.
    if (communicator_.stopRequested() || terminateRequested_.load()) {
        // Uses the processor's injected shared values and inbound queue when given, else the
        // process instances, so the flag cleared is the one the processor was given.
        auto& shared = options_.processorDeps.shared ? *options_.processorDeps.shared
                                                     : CServerShared::instance();
        // Only a running engine is touched, so later ticks find the flag clear and do nothing.
        if (shared.running()) {
            shared.setRunning(false);
            // Let the command loop see it now rather than at its idle time-out.
            (options_.processorDeps.inbound ? *options_.processorDeps.inbound
                                            : CinboundQueue::instance())
                .event()
                .set();
        }
    }
}

// Stops the outbound worker before the logger, posting the stop marker only while its loop runs;
// the join has no limit. After a normal shutdown the engine thread has already stopped both, so
// this only frees them.
void CRaveloModule::stopWorkers() {
    if (outbound_) {
        if (outbound_->running()) outbound_->requestStop();
        outbound_->join(-1);
        outbound_.reset();
    }
    if (loggerThread_) {
        if (loggerThread_->running()) loggerThread_->stop();
        loggerThread_.reset();
    }
}

void CRaveloModule::startupRoutine() {
    try {
        // Index 0 is the client's PostAdvise. The stop and terminate events, a time-out and a
        // failed wait all end the process.
        const int which = platform::waitAny(
            {platform::Waitable{communicator_.clientConnectEvent().fd(), true},
             platform::Waitable{communicator_.stopRequestEvent().fd(), true},
             platform::Waitable{terminate_.fd(), true}},
            options_.clientWaitMs);
        // The flags are checked even on index 0, since a refusal or termination may have arrived
        // at the same time. The message rounds up: 60000 ms prints 60 s, 1500 ms prints 2 s.
        if (which != 0 || communicator_.stopRequested() || terminateRequested_.load()) {
            if (which == platform::kWaitTimeout)
                std::fprintf(stderr,
                             "ravelo: no client announced itself within %d s; closing the door\n",
                             (options_.clientWaitMs + 999) / 1000);
            requestShutdown();
            return;
        }

        const std::string folder = communicator_.clientFolder();
        // Before the settings are read (they note whether a recording is waiting) and
        // before anything can write the work file: a recording that died is kept.
        const auto rescued = workrecovery::rescueDeadRecording(workpaths::workFolder(folder));
        CConfig& config = CConfig::instance();
        config.setProgram(CConfig::Program::Engine);
        config.setBaseFolder(folder);
        config.load();

        CLogger& logger = CLogger::instance();
        logger.start(workpaths::kivexFolder(folder), config.loglevel);
        logger.setHeader(CLogger::defaultHeader());

        // The logger thread starts before the outbound worker, and both before the engine thread,
        // which receives their pointers and stops them on its way out.
        loggerThread_ = std::make_unique<CLoggerThread>(logger);
        loggerThread_->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(kThreadStartPauseMs));
        outbound_ = std::make_unique<COutboundThread>(
            communicator_, options_.processorDeps.outbound ? *options_.processorDeps.outbound
                                                           : CoutboundQueue::instance());
        outbound_->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(kThreadStartPauseMs));

        // Posted only after the outbound worker exists, so the notice about the kept recording can
        // reach the client.
        if (rescued) {
            logLine(2, "CRaveloModule::startupRoutine - the last recording was cut off; kept as " +
                           rescued->path);
            (options_.processorDeps.outbound ? *options_.processorDeps.outbound : CoutboundQueue::instance())
                .post(codes::chan::Main, codes::msg::Warning, 0, 0, 0, 0, workrecovery::noticeText(*rescued));
        }

        logLine(5, "Starting main thread");
        // engineStarted_ is set before start(), so run() saves the counters even if the engine
        // thread ends at once.
        engine_ = std::make_unique<CEngineThread>([this] { requestShutdown(); }, loggerThread_.get(),
                                                  outbound_.get(), options_.processorDeps);
        engineStarted_.store(true);
        engine_->start();
    } catch (const std::exception& e) {
        // Without its threads the engine can serve nobody; leaving the door open
        // would only make every client wait for answers that never come.
        logLine(2, std::string("CRaveloModule::startupRoutine - ") + e.what());
        // Any workers already started are stopped by run() once the door loop returns.
        requestShutdown();
    } catch (...) {
        logLine(2, "CRaveloModule::startupRoutine - unexpected exception");
        requestShutdown();
    }
}
