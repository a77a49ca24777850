#pragma once
// The recorder's connection to the engine: finds the engine (or has the
// controller start it), checks that both carry the same version, connects the
// event sink and hands the engine the user's folder. Then it posts commands for
// the main window and stops the engine at exit.
//
// Everything here belongs to the thread that owns the object (the main window's);
// other threads post through the main command queue or take their own
// connection with secondaryConnection().
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/client/CDoorConnection.h"
#include "common/client/CLRMessenger.h"
#include "common/queue/CMainCmdQueue.h"

class msgPairQueue;

class CEngineClient {
public:
    // Hands a record to the main window (CMainCmdQueue::push's result).
    using MainCommandPoster = std::function<int(const RecorderCommand&)>;

    struct Options {
        std::string engineDoor;         // empty: runtimeDir()/ravelo.sock
        std::string controllerDoor;     // empty: runtimeDir()/holvan.sock
        std::string controllerProgram;  // empty: "holvan" in this program's folder
        std::string versionText;        // empty: kVersionText
        std::string clientFolder;       // empty: the local application-data folder
        // False for a client that only posts (a command-line tool): it leaves the
        // one event slot alone, and announces itself only to an engine it started
        // — then at once withdraws as receiver, so that the engine neither waits
        // for it nor takes its missing sink for a vanished client.
        bool adviseEvents = true;
    };

    // Waits of the connect sequence.
    static constexpr int kKickWaitMs = 500;
    static constexpr int kEngineWaitAttempts = 5;
    static constexpr int kEngineWaitMs = 500;
    static constexpr int kOpenAttempts = 8;
    static constexpr int kOpenRetryMs = 250;
    // A controller started here has this long to open its door.
    static constexpr int kControllerStartMs = 5000;

    // Record codes pushed to the main window.
    static constexpr int kSourceEngineClient = 14;
    static constexpr int kConnectFailedAction = 106;

    CEngineClient(msgPairQueue* overlayQueue, MainCommandPoster mainPoster, Options options);
    CEngineClient(msgPairQueue* overlayQueue, MainCommandPoster mainPoster);
    // Builds a poster for a real main command queue.
    static MainCommandPoster posterFor(CMainCmdQueue& queue);
    ~CEngineClient();
    CEngineClient(const CEngineClient&) = delete;
    CEngineClient& operator=(const CEngineClient&) = delete;

    // The connection sequence; on failure logs the error, keeps the advice text
    // and the failing result, and returns false.
    bool connect();
    // Nothing while a connect runs; otherwise connect(), and on failure gives up
    // and asks the main window to show the connection-error dialog.
    bool ensureConnected();
    void postCommand(std::int32_t command, std::int32_t p1 = 0, std::int32_t p2 = 0,
                     std::int32_t p3 = 0, std::int32_t p4 = 0, const std::string& text = {});
    bool videoSize(const std::string& file, std::int32_t& length, std::int32_t& width,
                   std::int32_t& height);
    // Another thread's own connection to the running engine, or nothing.
    std::unique_ptr<CDoorConnection> secondaryConnection();
    // Drops the event connection an earlier recorder left behind; true when an
    // engine was running and accepted.
    bool disconnectStale();
    void disconnect();
    // Stops the engine (command 18) and lets go of it.
    void shutdown();

    bool isConnected() const { return engine_ != nullptr; }
    // The last ensureConnected() failed and no connect has succeeded since:
    // commands are dropped instead of trying again at every one.
    bool gaveUp() const { return gaveUp_; }
    const std::string& adviceText() const { return advice_; }
    // Result of the step that failed last (S_OK after a success).
    std::int32_t lastResult() const { return lastResult_; }
    // The version text as the engine returned it from the last check.
    const std::string& versionReply() const { return versionReply_; }
    // True when the last connect had the controller start the engine.
    bool startedEngine() const { return startedEngine_; }

    // Replaces the default sink (a CLRMessenger on the process's inbound queue);
    // takes effect at the next connect.
    void setSink(std::shared_ptr<IEngineEvents> sink);
    // The engine connection while connected (to watch closedEvent()).
    CDoorConnection* connection() { return engine_.get(); }

    // The process's connected client, read by logging; none when not connected.
    static CEngineClient* connectedClient();

private:
    bool fail(const std::string& message, std::int32_t hr, const char* advice, bool appendResult = true);
    std::unique_ptr<CDoorConnection> openWithRetries(const std::string& path, int& err);
    std::unique_ptr<CDoorConnection> openController(std::int32_t& hr);
    std::string engineDoor() const;
    void release();

    Options options_;
    msgPairQueue* overlay_;
    MainCommandPoster mainPoster_;
    std::shared_ptr<IEngineEvents> sink_;
    std::unique_ptr<CDoorConnection> engine_;
    std::uint32_t cookie_ = 0;
    std::string advice_;
    std::int32_t lastResult_ = 0;
    std::string versionReply_;
    bool connecting_ = false;
    bool gaveUp_ = false;
    bool startedEngine_ = false;
};
