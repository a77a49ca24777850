#include "platform/XErrorTrap.h"

#include <mutex>

namespace platform {

namespace {
// Xlib calls the handler on the thread that reads the failing reply, which is the
// thread that made the request, so the active trap can live per thread.
thread_local XErrorTrap* tActiveTrap = nullptr;
XErrorHandler gPreviousHandler = nullptr;
std::once_flag gInstallOnce;
}  // namespace

int xErrorTrapHandler(Display* display, XErrorEvent* event) {
    for (XErrorTrap* t = tActiveTrap; t; t = t->outer_) {
        if (t->display_ == display) {
            if (t->errorCode_ == 0) t->errorCode_ = event->error_code;
            return 0;
        }
    }
    return gPreviousHandler ? gPreviousHandler(display, event) : 0;
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(tActiveTrap) {
    std::call_once(gInstallOnce, [] { gPreviousHandler = XSetErrorHandler(xErrorTrapHandler); });
    tActiveTrap = this;
}

XErrorTrap::~XErrorTrap() {
    tActiveTrap = outer_;
}

bool XErrorTrap::failed() {
    XSync(display_, False);
    return errorCode_ != 0;
}

}  // namespace platform
