/*
 * Runs the connect sequence: find the engine's door and probe it. When nothing listens there, it
 * opens the controller's door, starting the controller program if needed, and kick-starts the
 * engine. It then opens the engine connection with retries, wires the event sink, checks versions,
 * advises for events and posts the user's folder. Every failing step goes through fail(), which
 * logs and keeps the advice text and result for the caller. Once connected, postCommand and
 * videoSize reuse engine_, reconnecting lazily through ensureConnected unless an earlier attempt
 * gave up. A process-wide atomic pointer names the connected client, cleared only while it still
 * points at the object being released.
 */
#include "common/client/CEngineClient.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/Version.h"
#include "common/client/ControllerMethods.h"
#include "common/client/DoorPaths.h"
#include "common/client/EngineCalls.h"
#include "common/client/ProcessLaunch.h"
#include "common/client/UnixSocket.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "idl/DoorMethods.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace {

// Set on a full successful connect and cleared by compare-exchange, so one client's teardown never
// clears another client's registration.
std::atomic<CEngineClient*> g_connected{nullptr};

constexpr std::int32_t kE_FAIL = door::hr::E_FAIL_;
constexpr std::int32_t kE_ACCESSDENIED = door::hr::E_ACCESSDENIED_;
constexpr std::int32_t kE_OUTOFMEMORY = door::hr::E_OUTOFMEMORY_;
// The server program could not be started.
constexpr std::int32_t kCO_E_SERVER_EXEC_FAILURE = static_cast<std::int32_t>(0x80080005u);
// Nothing is registered (listening) under the name.
constexpr std::int32_t kMK_E_UNAVAILABLE = static_cast<std::int32_t>(0x800401E3u);

// CDoorConnection::open's "the listener is another user".
constexpr int kOtherUser = EPERM;

// These advice texts end up in advice_ through fail() and are sent to the main window by
// ensureConnected.
constexpr const char* kAdviceReinstallTry = "Please try to reinstall Lumora.";
constexpr const char* kAdviceReboot = "Please try rebooting the computer.";
constexpr const char* kAdviceReinstall = "Please reinstall Lumora.";
constexpr const char* kAdviceRestart =
    "Please try to close and restart Lumora. If this fails, try restarting the computer.";
constexpr const char* kAdviceRestartComputer = "Please try restarting the computer.";
constexpr const char* kAdviceLatest = "Please reinstall the latest version of Lumora.";
constexpr const char* kAdviceTryAgain =
    "Try again. If that doesn't work, please try restarting the computer.";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Is something listening at the door (as "registered in the running-object table")?
int probe(const std::string& path) {
    // The socket is local, so the probe connection closes when the function returns; only the
    // result (0 or an errno) is kept.
    unixsock::Socket s;
    return unixsock::connectTo(path, s);
}

// ENOENT (no socket file) and ECONNREFUSED (a file with no listener) both mean nobody serves the
// door, which the connect sequence treats as "start it" rather than as an error.
bool absent(int err) { return err == ENOENT || err == ECONNREFUSED; }

// EPERM from open means another user listens and becomes access denied; an absent door becomes
// kMK_E_UNAVAILABLE; anything else goes through hresultFromErrno.
std::int32_t openResult(int err) {
    if (err == kOtherUser) return kE_ACCESSDENIED;
    return absent(err) ? kMK_E_UNAVAILABLE : unixsock::hresultFromErrno(err);
}

// Texts travel as UTF-8 on the door; the queue keeps the recorder's UTF-16.
std::u16string u16(const std::string& s) { return platform::utf8ToUtf16(s); }

}  // namespace

CEngineClient::CEngineClient(msgPairQueue* overlayQueue, MainCommandPoster mainPoster, Options options)
    : options_(std::move(options)), overlay_(overlayQueue), mainPoster_(std::move(mainPoster)) {
    // An empty version text falls back to the built-in one, so the version check always sends a
    // value.
    if (options_.versionText.empty()) options_.versionText = kVersionText;
}

CEngineClient::CEngineClient(msgPairQueue* overlayQueue, MainCommandPoster mainPoster)
    : CEngineClient(overlayQueue, std::move(mainPoster), Options{}) {}

CEngineClient::MainCommandPoster CEngineClient::posterFor(CMainCmdQueue& queue) {
    // The lambda captures the queue by reference, so the queue must outlive every poster built
    // from it.
    return [&queue](const RecorderCommand& r) { return queue.push(r); };
}

CEngineClient::~CEngineClient() {
    // disconnect may call the engine; exceptions are swallowed because a destructor must not
    // throw.
    try {
        disconnect();
    } catch (...) {
    }
    CEngineClient* self = this;
    // Clears the global only if it still names this object; a client that connected later keeps
    // its registration.
    g_connected.compare_exchange_strong(self, nullptr);
}

CEngineClient* CEngineClient::connectedClient() { return g_connected.load(); }

void CEngineClient::setSink(std::shared_ptr<IEngineEvents> sink) { sink_ = std::move(sink); }

std::string CEngineClient::engineDoor() const {
    return options_.engineDoor.empty() ? doors::engineDoorPath() : options_.engineDoor;
}

// Always returns false so callers can write "return fail(...)"; with appendResult false only the
// message is logged, but hr is still stored.
bool CEngineClient::fail(const std::string& message, std::int32_t hr, const char* advice,
                         bool appendResult) {
    logLine(2, appendResult ? message + hresultText(hr) : message);
    advice_ = advice;
    lastResult_ = hr;
    return false;
}

std::unique_ptr<CDoorConnection> CEngineClient::openWithRetries(const std::string& path, int& err) {
    // Up to 8 opens, sleeping 250 ms before each one but the first, so a door that never answers
    // costs about 7 × 250 = 1750 ms plus the open times.
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        if (attempt) sleepMs(kOpenRetryMs);
        auto c = CDoorConnection::open(path, err);
        if (c) return c;
        if (err == kOtherUser) break;  // waiting will not change who listens there
    }
    return nullptr;
}

// The controller's door, starting the controller from this program's folder
// when its door is absent (as activation would).
std::unique_ptr<CDoorConnection> CEngineClient::openController(std::int32_t& hr) {
    const std::string path =
        options_.controllerDoor.empty() ? doors::controllerDoorPath() : options_.controllerDoor;
    // An empty path means no runtime directory was found; it is reported as the EACCES result.
    if (path.empty()) {
        hr = unixsock::hresultFromErrno(EACCES);
        return nullptr;
    }
    int err = 0;
    if (auto c = CDoorConnection::open(path, err)) return c;
    // Only an absent door justifies launching the controller; any other open error is returned as
    // it is.
    if (!absent(err)) {
        hr = openResult(err);
        return nullptr;
    }
    launch::Detached what;
    what.program = options_.controllerProgram.empty()
                       ? platform::programFolder() + doors::kControllerProgram
                       : options_.controllerProgram;
    if (int e = launch::startDetached(what)) {
        logLine(2, "CEngineClient::connect - cannot start " + what.program + ": " +
                       std::to_string(e));
        hr = kCO_E_SERVER_EXEC_FAILURE;
        return nullptr;
    }
    logLine(5, "CEngineClient::connect - started the controller " + what.program);
    // The controller gets 5000 ms to open its door, polled every 50 ms; the do-while polls at
    // least once even if the launch itself ran past the deadline.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kControllerStartMs);
    do {
        sleepMs(50);
        if (auto c = CDoorConnection::open(path, err)) return c;
        // A door that is present but refuses ends the wait early, because more polling will not
        // change that error.
        if (!absent(err)) break;
    } while (std::chrono::steady_clock::now() < deadline);
    // A door still absent at the deadline counts as a failed server start rather than an
    // unregistered name.
    hr = absent(err) ? kCO_E_SERVER_EXEC_FAILURE : openResult(err);
    return nullptr;
}

bool CEngineClient::connect() {
    // Guards against re-entry: a call that arrives during a connect, for example via
    // ensureConnected, returns false instead of nesting. Reset clears the flag on every return
    // path, exceptions included.
    if (connecting_) return false;
    connecting_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{connecting_};
    // Results of the previous attempt are cleared, and any old connection is torn down first, so a
    // reconnect never holds two engine connections.
    startedEngine_ = false;
    versionReply_.clear();
    disconnect();
    try {
        // 1: the engine's address.
        const std::string path = engineDoor();
        if (path.empty())
            return fail("Unable to find the server, error: ", unixsock::hresultFromErrno(EACCES),
                        kAdviceReinstallTry);

        // 2, 3: is it running? Otherwise have the controller start it.
        int err = probe(path);
        // A probe result of 0 means something listens, and an absent door leads to the controller;
        // any other errno is a hard failure.
        if (err != 0 && !absent(err))
            return fail("Unable to connect to running object table, error: ",
                        unixsock::hresultFromErrno(err), kAdviceReboot);
        if (err != 0) {
            std::int32_t hr = 0;
            auto controllerDoor = openController(hr);
            if (!controllerDoor)
                return fail("Unable to connect to the Lumora Controller Service, error ", hr,
                            kAdviceReinstall);
            // 3a
            auto kick = controllerDoor->call(
                static_cast<std::uint32_t>(door::ControllerMethod::KickStartEngine),
                controller::encodeArgs(controller::sessionEnvironment(0)));
            // The controller connection is dropped right after the kick; only the engine's door is
            // used from here on.
            controllerDoor.reset();
            if (!kick.succeeded())
                return fail("Unable to link to Lumora Server via the Controller, error ", kick.hr,
                            kAdviceReinstallTry);
            startedEngine_ = true;
            // The engine gets 500 ms and then up to 5 probes spaced 500 ms apart, about 3000 ms in
            // all, before the last probe below.
            sleepMs(kKickWaitMs);
            bool up = false;
            for (int i = 0; i < kEngineWaitAttempts; ++i) {
                err = probe(path);
                if (err == 0) {
                    up = true;
                    break;
                }
                logLine(5, "Waiting for the Lumora Server to initialize");
                sleepMs(kEngineWaitMs);
            }
            // A last probe runs after the loop, and err holds its result, so the error reported is
            // the latest one seen.
            if (!up && (err = probe(path)) != 0)
                return fail("Unable to communicate with Lumora Server, error ", openResult(err),
                            kAdviceRestart);
        }

        // 4, 5: the connection, from the engine's own user only.
        auto conn = openWithRetries(path, err);
        // openWithRetries stops early on EPERM, so this case is a door owned by another user,
        // which is never talked to.
        if (!conn && err == kOtherUser)
            return fail("Unable to connect to Lumora Server (b), error ", kE_ACCESSDENIED,
                        kAdviceRestartComputer);
        if (!conn)
            return fail("Unable to connect to Lumora Server (a), error ", openResult(err),
                        kAdviceRestart);

        // 6: the sink, made once.
        try {
            // The default sink is created only once and kept across reconnects; a sink given
            // through setSink is used instead.
            if (!sink_) sink_ = std::make_shared<CLRMessenger>(CInboundQueue::instance(), overlay_);
        } catch (const std::bad_alloc&) {
            return fail("Unable to create event sink, error ", kE_OUTOFMEMORY, kAdviceRestartComputer);
        }
        // The overlay queue is handed over again at each connect, but only to a CLRMessenger;
        // another sink type is left alone.
        if (auto* messenger = dynamic_cast<CLRMessenger*>(sink_.get()))
            messenger->setOverlayQueue(overlay_);
        // The handler holds its own shared_ptr copy, so the sink stays alive for the reader thread
        // even after sink_ is replaced.
        std::shared_ptr<IEngineEvents> sink = sink_;
        conn->setEventHandler([sink](const door::Event& e) {
            sink->OnNewEngineMessage(e.eType, e.p1, e.p2, e.p3, e.p4, e.flags, e.message);
        });

        // 7: same version on both sides (a refusal also ends that engine).
        std::string version = options_.versionText;
        // checkVersion may rewrite version with the engine's reply, which is kept even when the
        // check fails.
        std::int32_t hr = enginecalls::checkVersion(*conn, version);
        versionReply_ = version;
        // Transport failures (disconnect, timeout, unreadable data) count as communication errors;
        // any other negative result is treated as a version refusal.
        if (hr == doorhr::RPC_E_DISCONNECTED_ || hr == doorhr::RPC_E_TIMEOUT_ ||
            hr == doorhr::RPC_E_INVALID_DATA_)
            return fail("Unable to communicate with the Lumora Server, error ", hr,
                        kAdviceRestartComputer);
        if (hr < 0) {
            fail("Version mismatch between Lumora Server and Client.", hr, kAdviceLatest, false);
            return false;
        }

        // 8: the event connection.
        std::uint32_t cookie = 0;
        // The cookie stays 0 without advising, and disconnect and shutdown unadvise only a nonzero
        // cookie.
        if (options_.adviseEvents) {
            hr = enginecalls::advise(*conn, cookie);
            if (hr < 0)
                return fail("Failed to advise Service of connection point for callbacks, error ", hr,
                            kAdviceRestartComputer);
        }

        // 9: the user's folder; this releases the engine's start-up.
        if (!options_.adviseEvents && !startedEngine_) {
            // A posting-only client that found the engine already running skips the folder step
            // and does not register in g_connected.
            engine_ = std::move(conn);
            advice_.clear();
            lastResult_ = 0;
            return true;
        }
        // With no clientFolder set, the local application-data folder is used; if that folder is
        // unavailable, postAdvise is skipped and E_FAIL is reported.
        auto folder = options_.clientFolder.empty()
                          ? platform::specialFolderPath(platform::csidl::LOCAL_APPDATA)
                          : std::optional<std::string>(options_.clientFolder);
        hr = folder ? enginecalls::postAdvise(*conn, door::kEventsIid, *folder) : kE_FAIL;
        if (hr < 0) {
            fail("Failed to establish two-way communication with server, error ", hr, kAdviceTryAgain);
            enginecalls::shutDownServer(*conn, 0);
            return false;
        }

        // As the Options comment says, a posting-only client that started the engine withdraws
        // right after handing over the folder.
        if (!options_.adviseEvents) enginecalls::shutDownServer(*conn, 0);
        engine_ = std::move(conn);
        cookie_ = cookie;
        advice_.clear();
        lastResult_ = 0;
        // Only a complete connect registers the global and clears the shared queue-error flag.
        g_connected.store(this);
        CMainCmdQueue::queueError() = false;
        gaveUp_ = false;  // a later loss may try again
        return true;
    } catch (const std::exception& e) {
        logLine(2, std::string("Unable to communicate with the Lumora Server: ") + e.what());
    } catch (...) {
        logLine(2, "Unable to communicate with the Lumora Server");
    }
    advice_ = kAdviceRestartComputer;
    lastResult_ = kE_FAIL;
    return false;
}

bool CEngineClient::ensureConnected() {
    if (connecting_) return false;
    // On failure, gaveUp_ stops postCommand and videoSize from retrying at every call; only a
    // later successful connect clears it.
    if (connect()) return true;
    gaveUp_ = true;
    if (mainPoster_) {
        RecorderCommand r;
        r.source = kSourceEngineClient;
        r.action = kConnectFailedAction;
        // The advice text is sent to the main window as UTF-16, the form the record carries.
        r.text = u16(advice_);
        // Any exception from the poster is caught and logged, so a failed connect never throws to
        // the caller.
        try {
            mainPoster_(r);
        } catch (...) {
            logLine(2, "CEngineClient::ensureConnected - cannot reach the main window");
        }
    }
    return false;
}

void CEngineClient::postCommand(std::int32_t command, std::int32_t p1, std::int32_t p2,
                                std::int32_t p3, std::int32_t p4, const std::string& text) {
    // Lazy connect: with no connection, one attempt is made unless an earlier one gave up;
    // otherwise the command is dropped without a log line.
    if (!engine_) {
        if (gaveUp_ || !ensureConnected()) return;
    }
    try {
        std::int32_t hr = enginecalls::postEngineCommand(*engine_, command, p1, p2, p3, p4, text);
        if (hr < 0) {
            // A failed post raises the shared error flag, which only the next successful connect
            // clears.
            CMainCmdQueue::queueError() = true;
            logLine(2, "Error posting command to Lumora Server: " + hresultText(hr));
        }
    } catch (...) {
        CMainCmdQueue::queueError() = true;
        logLine(2, "Unknown error posting command to Lumora Server");
    }
}

bool CEngineClient::videoSize(const std::string& file, std::int32_t& length, std::int32_t& width,
                              std::int32_t& height) {
    if (!engine_) {
        if (gaveUp_ || !ensureConnected()) return false;
    }
    try {
        std::int32_t hr = enginecalls::getVideoSize(*engine_, file, length, width, height);
        if (hr < 0) {
            logLine(2, "Error submitting request to Lumora Server: " + hresultText(hr));
            return false;
        }
        return true;
    } catch (...) {
        logLine(2, "Error submitting request to Lumora Server");
        return false;
    }
}

std::unique_ptr<CDoorConnection> CEngineClient::secondaryConnection() {
    const std::string path = engineDoor();
    int err = ENOENT;
    // An empty path skips opening altogether; the returned connection belongs to the caller and
    // does not depend on engine_.
    std::unique_ptr<CDoorConnection> c = path.empty() ? nullptr : openWithRetries(path, err);
    if (!c) logLine(2, "Error attempting to get a secondary outbound connection to the Lumora Server");
    return c;
}

bool CEngineClient::disconnectStale() {
    const std::string path = engineDoor();
    if (path.empty()) {
        logLine(2, "Unable to find the server registration, error: " +
                       hresultText(unixsock::hresultFromErrno(EACCES)));
        return false;
    }
    int err = probe(path);
    // No engine running means nothing stale to drop, so this returns false without logging.
    if (absent(err)) return false;
    if (err != 0) {
        logLine(2, "Unable to connect to running object table, error: " +
                       hresultText(unixsock::hresultFromErrno(err)));
        return false;
    }
    auto c = openWithRetries(path, err);
    // An open that fails after a successful probe is turned into a result by openResult and logged
    // like a refused call.
    std::int32_t hr = c ? enginecalls::shutDownServer(*c, 0) : openResult(err);
    if (hr < 0) {
        logLine(2, "Error attempting to communicate with the Lumora Server");
        return false;
    }
    return true;
}

void CEngineClient::release() {
    // The handler is cleared before the connection is destroyed, so no later event reaches the
    // sink.
    if (engine_) engine_->setEventHandler(nullptr);
    engine_.reset();
    cookie_ = 0;
    CEngineClient* self = this;
    g_connected.compare_exchange_strong(self, nullptr);
}

void CEngineClient::disconnect() {
    try {
        // Unadvise is called only when events were advised; an error is logged and release still
        // runs.
        if (engine_ && cookie_ != 0) enginecalls::unadvise(*engine_, cookie_);
    } catch (...) {
        logLine(1, "Error disconnecting from the Lumora Server");
    }
    release();
}

void CEngineClient::shutdown() {
    if (!engine_) return;
    logLine(5, "Shutting down server");
    try {
        if (cookie_ != 0) enginecalls::unadvise(*engine_, cookie_);
        cookie_ = 0;
        // The result of the stop command is ignored; release follows whether or not it succeeded.
        enginecalls::postEngineCommand(*engine_, 18, 0, 0, 0, 0, {});
    } catch (...) {
        logLine(1, "Error disconnecting from the Lumora Server");
    }
    release();
}
