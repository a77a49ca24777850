#pragma once
// A desktop of the test's own: a private Xvfb, openbox as window manager and
// trayer as XEmbed tray host, and a person's hands on it through xdotool (XTest).
// The shared X server of the test run never gets a window manager: other tests
// create windows there. Include last: Xlib's macros break other headers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "PrivateXServer.h"
#include "client/ProcessEnv.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace uitest {

class Desktop {
public:
    // The screen is smaller than the run's shared one: the engine's capture and
    // scaling then cost less of the two shared cores.
    explicit Desktop(std::string screen = "1024x768x24") : xserver_({}, std::move(screen)) {
        if (!xserver_.ok()) return;
        dpy_ = XOpenDisplay(xserver_.display().c_str());
        if (!dpy_) return;
        const std::string display = "DISPLAY=" + xserver_.display();
        wm_ = start({"/usr/bin/openbox", "--sm-disable"}, display);
        // Docked at the top right, as wide as its icons ask for.
        tray_ = start({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                       "--height", "24", "--SetDockType", "true", "--expand", "true", "--transparent", "false"},
                      display);
        // A cold start under a loaded machine takes a few seconds; people wait longer.
        ready_ = proctest::waitUntil([&] { return windowManagerRunning() && trayManagerRunning(); }, 30000);
    }
    ~Desktop() {
        for (pid_t p : {tray_, wm_}) {
            if (p <= 0) continue;
            ::kill(p, SIGTERM);
            if (!proctest::waitExit(p, 5000)) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        }
        if (dpy_) XCloseDisplay(dpy_);
        xserver_.stop();
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool ok() const { return ready_; }
    const std::string& display() const { return xserver_.display(); }

    bool windowManagerRunning() {
        Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), check, 0, 1, False, XA_WINDOW, &type,
                                              &format, &n, &after, &data) == Success &&
                           n == 1;
        if (data) XFree(data);
        return found;
    }

    bool trayManagerRunning() {
        Atom sel = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
        return XGetSelectionOwner(dpy_, sel) != None;
    }

    // The WM_CLASS names of the windows at the point, from the top level down to
    // the deepest: tells whether the tray host holds what is shown there.
    std::vector<std::string> classesAt(int x, int y) {
        std::vector<std::string> out;
        Window root = DefaultRootWindow(dpy_), from = root, child = None;
        int wx = 0, wy = 0;
        XSync(dpy_, False);
        while (XTranslateCoordinates(dpy_, root, from, x, y, &wx, &wy, &child) && child != None) {
            XClassHint hint{};
            if (XGetClassHint(dpy_, child, &hint)) {
                if (hint.res_name) out.emplace_back(hint.res_name), XFree(hint.res_name);
                if (hint.res_class) out.emplace_back(hint.res_class), XFree(hint.res_class);
            }
            from = child;
        }
        return out;
    }

    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
    };
    // The top-level window (as the window manager framed it) that is on top at the point.
    Rect topWindowAt(int x, int y) {
        Rect r;
        Window root = DefaultRootWindow(dpy_), child = None;
        int wx = 0, wy = 0;
        XSync(dpy_, False);
        if (!XTranslateCoordinates(dpy_, root, root, x, y, &wx, &wy, &child) || child == None) return r;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(dpy_, child, &a)) return r;
        return {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
    }

    bool trayerHolds(int x, int y) {
        for (auto c : classesAt(x, y)) {
            std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
            if (c == "trayer") return true;
        }
        return false;
    }

    // --- a person's hands (xdotool sends every event through XTest) ---
    // "mousemove --sync" waits for a motion, which never comes when the pointer is
    // already there (a second click on the same spot): step beside it first.
    bool click(int x, int y, int button = 1) {
        return xdotool({"mousemove", std::to_string(x + 1), std::to_string(y), "mousemove", "--sync",
                        std::to_string(x), std::to_string(y), "click", std::to_string(button)});
    }
    bool doubleClick(int x, int y) {
        // Well inside any double-click time (Qt's default is 400 ms).
        return xdotool({"mousemove", std::to_string(x + 1), std::to_string(y), "mousemove", "--sync",
                        std::to_string(x), std::to_string(y), "click", "--repeat", "2", "--delay", "80", "1"});
    }
    bool key(const std::string& keys) { return xdotool({"key", "--clearmodifiers", keys}); }
    bool type(const std::string& text) {
        // A little slower than a typist: the dialog's completer reacts to every key.
        return xdotool({"type", "--delay", "30", text});
    }
    bool moveAway() { return xdotool({"mousemove", "--sync", "5", "400"}); }

    bool xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        return proctest::run(args, 30000).exitCode == 0;
    }

private:
    static pid_t start(const std::vector<std::string>& argv, const std::string& display) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::string d = display;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::putenv(d.data());
            int nul = ::open("/dev/null", O_RDWR);
            if (nul >= 0) {
                ::dup2(nul, 1);
                ::dup2(nul, 2);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return pid;
    }

    PrivateXServer xserver_;
    Display* dpy_ = nullptr;
    pid_t wm_ = -1, tray_ = -1;
    bool ready_ = false;
};

}  // namespace uitest
