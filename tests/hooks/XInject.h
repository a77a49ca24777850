#pragma once
// Real key and button events for the hook tests, injected with XTest on a
// connection of the test's own. Include last: Xlib's macros break other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <set>
#include <utility>
#include <string>

#include "ScreenLock.h"

class XInject {
public:
    XInject() : dpy_(testsupport::openDisplayRetrying()) {
        int ev = 0, err = 0, major = 0, minor = 0;
        xtest_ = dpy_ && XTestQueryExtension(dpy_, &ev, &err, &major, &minor);
    }
    ~XInject() {
        if (!dpy_) return;
        releaseAll();
        XCloseDisplay(dpy_);
    }
    XInject(const XInject&) = delete;
    XInject& operator=(const XInject&) = delete;

    bool ok() const { return xtest_; }
    // How many times button b was let go so far.
    int releases(unsigned b) const { return b < 16 ? releases_[b] : 0; }

    // Each call reaches the server before it returns.
    void key(KeySym sym, bool down) { keyCode(XKeysymToKeycode(dpy_, sym), down); }
    void tap(KeySym sym) {
        key(sym, true);
        key(sym, false);
    }
    void keyCode(KeyCode code, bool down) {
        if (down) heldKeys_.insert(code);
        else heldKeys_.erase(code);
        XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
        XSync(dpy_, False);
    }
    // Makes the key that types `from` type `to` instead; returns its keycode.
    KeyCode remapKey(KeySym from, KeySym to) {
        KeyCode code = XKeysymToKeycode(dpy_, from);
        KeySym syms[2] = {to, to};
        XChangeKeyboardMapping(dpy_, code, 2, syms, 1);
        XSync(dpy_, False);
        return code;
    }
    void button(unsigned b, bool down) {
        if (down) heldButtons_.insert(b);
        else heldButtons_.erase(b);
        if (!down && b < 16) ++releases_[b];
        XTestFakeButtonEvent(dpy_, b, down ? True : False, CurrentTime);
        XSync(dpy_, False);
    }
    // The left-handed setting: buttons 1 and 3 trade places.
    void swapPrimaryButtons() {
        unsigned char map[256];
        const int n = XGetPointerMapping(dpy_, map, sizeof map);
        if (n >= 3) std::swap(map[0], map[2]);
        XSetPointerMapping(dpy_, map, n);
        XSync(dpy_, False);
    }
    void click(unsigned b) {
        button(b, true);
        button(b, false);
    }

    // Leaves the shared server as it was found, even after a failed assertion.
    void releaseAll() {
        for (KeyCode c : std::set<KeyCode>(heldKeys_)) XTestFakeKeyEvent(dpy_, c, False, CurrentTime);
        for (unsigned b : std::set<unsigned>(heldButtons_)) XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
        heldKeys_.clear();
        heldButtons_.clear();
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
    bool xtest_ = false;
    std::set<KeyCode> heldKeys_;
    std::set<unsigned> heldButtons_;
    int releases_[16] = {};
};
