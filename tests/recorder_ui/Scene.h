#pragma once
// What the recorder is pointed at: a screen background whose every pixel says
// where it is, and plain windows of one colour that the window manager manages.
// Include after every other header: Xlib's macros break them.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "client/ProcessEnv.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace uitest {

// The coordinates pattern: 8 x 8 blocks; red is twice the block column, green
// twice the block row, blue a fixed mark. Scaled pictures blend only neighbouring
// blocks, so a block's colour still names its place.
namespace pattern {
constexpr int kBlock = 8;
constexpr int kMark = 0xA5;
inline std::uint32_t at(int x, int y) {
    const std::uint32_t r = static_cast<std::uint32_t>((x / kBlock) * 2) & 0xFF;
    const std::uint32_t g = static_cast<std::uint32_t>((y / kBlock) * 2) & 0xFF;
    return (r << 16) | (g << 8) | kMark;
}
}  // namespace pattern

class Scene {
public:
    explicit Scene(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~Scene() {
        // The wallpaper's pixmap goes with this connection; so does its announcement.
        if (dpy_) XDeleteProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_XROOTPMAP_ID", False));
        if (dpy_) XCloseDisplay(dpy_);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    bool ok() const { return dpy_ != nullptr; }
    int width() const { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }
    int height() const { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }

    // The root window's background drawn from colour(x, y) (0xRRGGBB).
    bool paintBackground(const std::function<std::uint32_t(int, int)>& colour) {
        const int scr = DefaultScreen(dpy_);
        const int w = width(), h = height();
        Visual* visual = DefaultVisual(dpy_, scr);
        const int depth = DefaultDepth(dpy_, scr);
        if (depth != 24 && depth != 32) return false;
        auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * h * 4));
        if (!data) return false;
        XImage* img = XCreateImage(dpy_, visual, static_cast<unsigned>(depth), ZPixmap, 0, data,
                                   static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
        if (!img) {
            std::free(data);
            return false;
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) XPutPixel(img, x, y, colour(x, y));
        Window root = DefaultRootWindow(dpy_);
        Pixmap pm = XCreatePixmap(dpy_, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  static_cast<unsigned>(depth));
        GC gc = XCreateGC(dpy_, pm, 0, nullptr);
        XPutImage(dpy_, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFreeGC(dpy_, gc);
        XDestroyImage(img);  // frees data too
        XSetWindowBackgroundPixmap(dpy_, root, pm);
        XClearWindow(dpy_, root);
        // Announced as wallpaper setters do, so that what reads the desktop beneath a
        // window (the recorder's bars left out of the pictures) finds the pattern.
        // The pixmap lives as long as this connection.
        const Atom wallpaper = XInternAtom(dpy_, "_XROOTPMAP_ID", False);
        XChangeProperty(dpy_, root, wallpaper, XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pm), 1);
        XSync(dpy_, False);
        return true;
    }

    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
    };

    // A managed window without decorations, filled with rgb, asking for its place.
    // Returns its id (0 on failure); it lives until close() or the connection ends.
    // type: a _NET_WM_WINDOW_TYPE_* name ("DESKTOP", "DOCK"), empty for a normal window.
    unsigned long openWindow(int x, int y, int w, int h, std::uint32_t rgb, const std::string& name,
                             const std::string& type = {}) {
        const int scr = DefaultScreen(dpy_);
        XSetWindowAttributes a{};
        a.background_pixel = rgb;
        a.event_mask = ExposureMask | StructureNotifyMask;
        Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 0, DefaultDepth(dpy_, scr), InputOutput,
                                   DefaultVisual(dpy_, scr), CWBackPixel | CWEventMask, &a);
        if (!win) return 0;
        XStoreName(dpy_, win, name.c_str());
        XClassHint cls{const_cast<char*>(name.c_str()), const_cast<char*>("LumoraTestWindow")};
        XSetClassHint(dpy_, win, &cls);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = w;
        hints.height = h;
        XSetWMNormalHints(dpy_, win, &hints);
        // _MOTIF_WM_HINTS: decorations off, so the window's area is its client area.
        long motif[5] = {2, 0, 0, 0, 0};
        Atom mh = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
        XChangeProperty(dpy_, win, mh, mh, 32, PropModeReplace, reinterpret_cast<unsigned char*>(motif), 5);
        if (!type.empty()) {
            Atom kind = XInternAtom(dpy_, ("_NET_WM_WINDOW_TYPE_" + type).c_str(), False);
            XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&kind), 1);
        }
        XMapRaised(dpy_, win);
        XSync(dpy_, False);
        return win;
    }

    void close(unsigned long win) {
        XDestroyWindow(dpy_, static_cast<Window>(win));
        XSync(dpy_, False);
    }

    // Its area on the screen now.
    Rect geometry(unsigned long win) {
        Rect r;
        XWindowAttributes a{};
        XSync(dpy_, False);
        if (!XGetWindowAttributes(dpy_, static_cast<Window>(win), &a) || a.map_state != IsViewable) return r;
        Window child = 0;
        if (!XTranslateCoordinates(dpy_, static_cast<Window>(win), DefaultRootWindow(dpy_), 0, 0, &r.x, &r.y,
                                   &child))
            return {};
        r.w = a.width;
        r.h = a.height;
        return r;
    }

    // Once it is mapped where it asked to be and the window manager has left it
    // alone for two polls.
    bool waitPlaced(unsigned long win, const Rect& want, int timeoutMs) {
        Rect last{-1, -1, -1, -1};
        return proctest::waitUntil(
            [&] {
                const Rect r = geometry(win);
                const bool still = r.x == last.x && r.y == last.y && r.w == last.w && r.h == last.h;
                last = r;
                return still && r.x == want.x && r.y == want.y && r.w == want.w && r.h == want.h;
            },
            timeoutMs);
    }

private:
    Display* dpy_;
};

}  // namespace uitest
