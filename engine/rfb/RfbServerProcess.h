#pragma once
// The local VNC server (x11vnc) the VNC frame source starts when none is
// listening: bound to localhost on the configured port, its password in a 0600
// file of a private folder (made by x11vnc itself from its standard input, so
// the password is never on a command line), stopped and cleaned up again by
// the object that started it.
#include <sys/types.h>

#include <string>

namespace rfb {

class RfbServerProcess {
public:
    // The program, found on PATH.
    static constexpr const char* kProgram = "x11vnc";
    // x11vnc probes the X server's extensions before it listens; on a loaded
    // machine that takes a few seconds.
    static constexpr int kStartWaitMs = 15000;
    // How often the port is tried while waiting.
    static constexpr int kStartPollMs = 50;
    // Making the password file is a local file write.
    static constexpr int kStorePasswdWaitMs = 10000;
    // Stop: a polite request, then this many checks this far apart, then a kill.
    static constexpr int kStopPolls = 10;
    static constexpr int kStopPollMs = 100;

    RfbServerProcess() = default;
    ~RfbServerProcess();
    RfbServerProcess(const RfbServerProcess&) = delete;
    RfbServerProcess& operator=(const RfbServerProcess&) = delete;

    // True when something accepts connections on localhost at the port.
    static bool IsListening(int port);

    // Starts the server for the display and waits until the port answers.
    // Throws RfbException "x11vnc launch failed: error <n> ..." on any failure.
    void Start(int port, const std::string& password, const std::string& display);
    // Stops the server this object started (if any) and removes its folder.
    void Stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The private folder while the server runs (tests look at its mode).
    const std::string& folder() const { return folder_; }

private:
    void makePasswordFile(const std::string& password, const std::string& file);
    void removeFolder();

    pid_t pid_ = -1;
    std::string folder_;
};

}  // namespace rfb
