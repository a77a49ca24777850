#pragma once
// Catches X protocol errors raised by one connection on the calling thread, so
// that a failed request (a grab outside a shrunken screen, a refused shared-memory
// attach) becomes a return value instead of Xlib's default handler ending the
// process. Errors outside a trap go to whatever handler was installed before.
#include <X11/Xlib.h>

namespace platform {

class XErrorTrap {
public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Flushes the connection so every request made under the trap has been
    // answered, then reports whether any of them failed. Needed after requests
    // without a reply; after a round trip errorSeen() is enough.
    bool failed();
    bool errorSeen() const { return errorCode_ != 0; }
    int errorCode() const { return errorCode_; }

private:
    friend int xErrorTrapHandler(Display*, XErrorEvent*);
    Display* display_;
    XErrorTrap* outer_;
    int errorCode_ = 0;
};

}  // namespace platform
