#include "platform/XConnection.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace platform {

namespace {

// The displays whose breaks are ours to handle; everyone else's keep the
// behaviour they had.
std::mutex gDisplaysMutex;
// A multiset: a closed display's address can come back before it is taken out.
std::multiset<Display*> gDisplays;
XIOErrorHandler gPreviousIOHandler = nullptr;

// A busy server resets or defers a new connection now and then (seen about once
// in a few thousand opens with a dozen clients connecting at once). Those
// failures pass within a moment; a missing or refusing server fails at once.
bool transientOpenFailure(int error) {
    return error == ECONNRESET || error == EAGAIN || error == EINTR || error == ETIMEDOUT;
}

Display* openDisplay(const std::string& displayName) {
    const char* name = displayName.empty() ? nullptr : displayName.c_str();
    // Four retries, doubling from 25 ms: under half a second in all, which a
    // recording start can afford and a momentarily busy server needs.
    auto pause = std::chrono::milliseconds(25);
    for (int retry = 0;; ++retry) {
        errno = 0;
        if (Display* d = XOpenDisplay(name)) return d;
        if (retry == 4 || !transientOpenFailure(errno)) return nullptr;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

int ioErrorHandler(Display* dpy) {
    {
        std::lock_guard lk(gDisplaysMutex);
        if (gDisplays.count(dpy)) return 0;
    }
    return gPreviousIOHandler ? gPreviousIOHandler(dpy) : 0;
}

// libXext frees its record of the generic-event extension when the last display
// that used it closes, without a lock: a display closing on one thread while
// another thread queries an extension on its own display then writes into freed
// memory (seen as heap corruption after a few recordings). One display kept open
// for the life of the process, and never used again, keeps that record alive.
void keepExtensionRecords(const char* name) {
    static std::mutex mutex;
    static Display* keeper = nullptr;
    std::lock_guard lk(mutex);
    if (keeper) return;
    keeper = XOpenDisplay(name);
    if (!keeper) return;  // tried again with the next connection
    int major = 0, minor = 0;
    Bool pixmaps = False;
    XShmQueryVersion(keeper, &major, &minor, &pixmaps);
}

void installIOHandler() {
    static std::once_flag once;
    std::call_once(once, [] { gPreviousIOHandler = XSetIOErrorHandler(ioErrorHandler); });
}

}  // namespace

XConnection::XConnection(const std::string& displayName) {
    installIOHandler();
    name_ = displayName.empty() ? std::string(XDisplayName(nullptr)) : displayName;
    display_ = openDisplay(displayName);
    if (!display_) return;
    keepExtensionRecords(displayName.empty() ? nullptr : displayName.c_str());
    {
        // Registered before any request, so a break from now on is ours.
        std::lock_guard lk(gDisplaysMutex);
        gDisplays.insert(display_);
    }
    XSetIOErrorExitHandler(display_, &XConnection::exitHandler, this);
}

XConnection::~XConnection() {
    close();
}

void XConnection::exitHandler(Display*, void* self) {
    auto* c = static_cast<XConnection*>(self);
    c->lostOn_.store(std::this_thread::get_id());
    c->lost_.store(true);
}

bool XConnection::usable() {
    if (!display_) return false;
    if (!lost_.load()) return true;
    close();
    return false;
}

void XConnection::close() {
    if (!display_) return;
    Display* dpy = display_;
    display_ = nullptr;
    if (lost_.load() && lostOn_.load() != std::this_thread::get_id()) {
        // Xlib left this display locked for another thread; touching it here
        // would hang. Its memory is the price of staying up, and it stays
        // registered so a late call on it still cannot end the process.
        return;
    }
    XCloseDisplay(dpy);
    std::lock_guard lk(gDisplaysMutex);
    gDisplays.erase(gDisplays.find(dpy));
}

}  // namespace platform
