#pragma once
// One connection to an X server that outlives the server. Xlib ends the process
// when a connection breaks (the server crashed, the user logged out) unless the
// I/O error handler returns and the display has an exit handler of its own; an
// XConnection has both, so a break only marks it lost.
//
// After a break Xlib keeps the display locked for the thread that saw it: that
// thread may still close it, any other thread would block for good in its next
// call on it. So whoever uses a connection checks usable() after its requests,
// on the same thread, and the lost connection is closed there at once.
// One user at a time: the class does not serialise callers.
#include <atomic>
#include <string>
#include <thread>

// Xlib's own declaration, so callers need not include Xlib here.
typedef struct _XDisplay Display;

namespace platform {

class XConnection {
public:
    // Opens the display (empty: $DISPLAY). get() is null when it cannot be opened.
    explicit XConnection(const std::string& displayName = {});
    // Closes the display; see close() for a lost one.
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // The display for requests; null when it never opened or was closed.
    Display* get() const { return display_; }
    // The connection broke; set by Xlib on the thread whose call found the break.
    bool lost() const { return lost_.load(); }
    // True while requests can be made. Once the connection is lost it is closed
    // (on the thread that saw the break) and the answer stays false.
    bool usable();
    // Closes the display. A lost one is closed only on the thread that saw the
    // break; any other thread leaves it alone rather than wait on it forever.
    void close();
    // The display as messages name it: the one asked for, else $DISPLAY.
    const std::string& name() const { return name_; }

private:
    static void exitHandler(Display* display, void* self);

    Display* display_ = nullptr;
    std::atomic<bool> lost_{false};
    std::atomic<std::thread::id> lostOn_{};
    std::string name_;
};

// The text the platform's errors give for a broken connection.
constexpr const char* kConnectionLostText = "the connection to the X server was lost";

}  // namespace platform
