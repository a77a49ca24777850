#pragma once
// The controller's door: "holvan.sock" in the private runtime folder, guarded by
// "holvan.lock" (one controller per user). One poll loop serves every
// connection; requests are short (a fork and an exec at most), so no caller
// waits long for another.
//
// The controller lives only as long as it is needed: it stops 2 s after the
// first start request (later requests do not extend that), at once on a stop
// request, and after a minute when nobody asks for anything.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/client/UnixSocket.h"
#include "controller/CController.h"
#include "idl/DoorProtocol.h"
#include "platform/Event.h"
#include "platform/NamedLock.h"
#include "platform/Timer.h"

class CControllerService {
public:
    struct Options {
        std::string doorPath;       // empty: runtimeDir()/holvan.sock
        std::string engineProgram;  // empty: "ravelo" beside this program
        int stopDelayMs = 2000;
        int idleStopMs = 60000;
    };

    static constexpr int kExitOk = 0;
    static constexpr int kExitDoorFailed = 1;
    static constexpr int kExitAlreadyRunning = 3;
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr int kReplyTimeoutMs = 2000;

    explicit CControllerService(Options options);
    ~CControllerService();
    CControllerService(const CControllerService&) = delete;
    CControllerService& operator=(const CControllerService&) = delete;

    // Opens the door and serves until stopped; the exit code.
    int run();
    // Async-signal-safe: stop at once (SIGTERM, SIGINT).
    void requestStop() { stop_.set(); }

private:
    struct Connection {
        unixsock::Socket socket;
        door::FrameBuffer frames;
        bool identified = false;  // the kernel told us who called
        uid_t uid = 0;
        pid_t pid = 0;
    };

    void accept();
    // False when the connection must be closed.
    bool serve(Connection& c);
    door::Response handle(Connection& c, const door::Request& r, bool& closeAfter);
    void armDelayedStop();

    Options options_;
    CController controller_;
    std::unique_ptr<platform::NamedLock> lock_;
    unixsock::Socket listener_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    platform::Event stop_{"HolvanStop"};
    platform::Timer delayedStop_;
    platform::Timer idleStop_;
    bool delayedStopPending_ = false;
    bool stopNow_ = false;
};
