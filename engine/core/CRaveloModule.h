#pragma once
// The engine process: opens the door first, then waits (bounded) for a client's
// PostAdvise, builds folders, settings and logging from the client's folder and
// starts the logger thread, the outbound worker and the engine main thread. The
// door loop runs on the calling thread until the engine shuts down.
#include <atomic>
#include <memory>
#include <string>

#include "common/WorkerThread.h"
#include "engine/core/CCommandProcessor.h"
#include "engine/core/CDoorServer.h"
#include "engine/core/CLRCommunicator.h"
#include "platform/Event.h"

class CLoggerThread;
class COutboundThread;
class CEngineThread;

class CRaveloModule {
public:
    struct Options {
        std::string doorFolder;  // empty: the private runtime folder
        // How long a started engine waits for its client to announce itself.
        int clientWaitMs = 60000;
        CCommandProcessor::Deps processorDeps;
        // The door's video information reader; empty: the door answers E_FAIL.
        CLRCommunicator::VideoSizeReader videoSize;
    };

    // Exit codes of run().
    static constexpr int kExitOk = 0;
    static constexpr int kExitDoorFailed = 1;
    static constexpr int kExitAlreadyRunning = 3;

    CRaveloModule();
    explicit CRaveloModule(Options options);
    ~CRaveloModule();
    CRaveloModule(const CRaveloModule&) = delete;
    CRaveloModule& operator=(const CRaveloModule&) = delete;

    // Serves until the engine has shut down (or no client came); the exit code.
    int run();
    // The shutdown callback: ends the door loop. Any thread.
    void requestShutdown();
    // Async-signal-safe: asks the engine to stop as a client's command 18 would
    // (SIGTERM, SIGINT).
    void requestTerminate();

    CLRCommunicator& communicator() { return communicator_; }
    const std::string& socketPath() const { return door_.socketPath(); }

    // The registration verbs ("RegServer", "UnregServer", "RegServerPerUser",
    // "UnregServerPerUser", "Service"; ATL's "-" or "/" prefix and any case are
    // accepted). True when arg is one; exitCode is then set. Never runs the server.
    static bool runVerb(const std::string& arg, int& exitCode);
    // ~/.config/systemd/user/ravelo.service and ~/.config/lumora/ravelo.registration
    static std::string unitFilePath();
    static std::string registrationFilePath();

private:
    void startupRoutine();
    void onTick();
    void stopWorkers();

    Options options_;
    CLRCommunicator communicator_;
    CDoorServer door_;
    platform::Event terminate_{"EngineTerminate"};
    std::atomic<bool> terminateRequested_{false};
    std::atomic<bool> engineStarted_{false};
    // Uses this object: joined without a limit once the door loop has ended.
    std::unique_ptr<WorkerThread> startup_;
    std::unique_ptr<CLoggerThread> loggerThread_;
    std::unique_ptr<COutboundThread> outbound_;
    std::unique_ptr<CEngineThread> engine_;
};
