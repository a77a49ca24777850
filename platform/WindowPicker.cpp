/*
 * Finds and acts on top-level windows through the window manager's EWMH properties and messages,
 * over a private X connection. Impl holds that connection and the helpers: reading 32-bit array
 * properties, filling a PickedWindow from a window's attributes, root position, frame extents and
 * size hints, spotting desktop and dock windows, and sending client messages to the root. Each
 * public call first checks the connection is usable and puts an XErrorTrap around its requests.
 * windowAt walks the stacking list from top to bottom. moveResize and raise send requests to the
 * window manager, and raise also calls XRaiseWindow.
 */
#include "platform/WindowPicker.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/XConnection.h"
#include "platform/XErrorTrap.h"

namespace platform {

struct WindowPicker::Impl {
    explicit Impl(const std::string& name) : conn(name) {}
    XConnection conn;

    // Null when the connection never opened or has broken, since usable() closes a lost one;
    // callers check for null before any request.
    Display* d() { return conn.usable() ? conn.get() : nullptr; }

    Atom atom(const char* name) { return XInternAtom(conn.get(), name, False); }

    // A CARDINAL/WINDOW array property of w; empty when it has none.
    std::vector<unsigned long> longs(Window w, const char* name, Atom type) {
        std::vector<unsigned long> out;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads at most 4096 items. A property of another type or format yields an empty vector.
        // With format 32, Xlib hands each item back as a long, hence unsigned long.
        if (XGetWindowProperty(conn.get(), w, atom(name), 0, 4096, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
            data && format == 32) {
            const auto* v = reinterpret_cast<const unsigned long*>(data);
            out.assign(v, v + count);
        }
        if (data) XFree(data);
        return out;
    }

    bool fill(Window w, PickedWindow& out) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(conn.get(), w, &a) || a.map_state != IsViewable) return false;
        int x = 0, y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(conn.get(), w, DefaultRootWindow(conn.get()), 0, 0, &x, &y, &child)) return false;
        const auto ext = longs(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
        out.id = w;
        // Frame widths apply only when all four extents are present; otherwise the area is the
        // client alone.
        out.frameLeft = ext.size() == 4 ? static_cast<int>(ext[0]) : 0;
        out.frameRight = ext.size() == 4 ? static_cast<int>(ext[1]) : 0;
        out.frameTop = ext.size() == 4 ? static_cast<int>(ext[2]) : 0;
        out.frameBottom = ext.size() == 4 ? static_cast<int>(ext[3]) : 0;
        // The area grows by the frame. A client at (100, 80), 640 wide, with extents 2, 2, 30, 2,
        // spans left 98, top 50, right 742.
        out.left = x - out.frameLeft;
        out.top = y - out.frameTop;
        out.right = x + a.width + out.frameRight;
        out.bottom = y + a.height + out.frameBottom;
        XSizeHints hints{};
        long supplied = 0;
        out.resizable = true;
        // Only a client whose minimum and maximum sizes are both given and equal is fixed-size.
        // Other hints, or none, leave resizable true.
        if (XGetWMNormalHints(conn.get(), w, &hints, &supplied) && (hints.flags & PMinSize) &&
            (hints.flags & PMaxSize) && hints.min_width == hints.max_width && hints.min_height == hints.max_height)
            out.resizable = false;
        return true;
    }

    bool isDesktopOrDock(Window w) {
        const Atom desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP"), dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
        for (unsigned long t : longs(w, "_NET_WM_WINDOW_TYPE", XA_ATOM))
            if (t == desktop || t == dock) return true;
        return false;
    }

    // Sent to the root with the substructure masks, the form EWMH uses for requests to the window
    // manager. The result only says Xlib accepted the event, not that the window manager acted.
    bool clientMessage(Window w, const char* type, long a0, long a1, long a2, long a3, long a4) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = atom(type);
        e.xclient.format = 32;
        e.xclient.data.l[0] = a0;
        e.xclient.data.l[1] = a1;
        e.xclient.data.l[2] = a2;
        e.xclient.data.l[3] = a3;
        e.xclient.data.l[4] = a4;
        const Status s = XSendEvent(conn.get(), DefaultRootWindow(conn.get()), False,
                                    SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(conn.get());
        return s != 0;
    }
};

WindowPicker::WindowPicker(const std::string& displayName) : impl_(std::make_unique<Impl>(displayName)) {}
WindowPicker::~WindowPicker() = default;

std::optional<PickedWindow> WindowPicker::windowAt(int x, int y, const std::vector<unsigned long>& exclude) {
    Display* d = impl_->d();
    if (!d) return std::nullopt;
    XErrorTrap trap(d);
    const auto stack = impl_->longs(DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    // The list runs bottom to top: the last window holding the point is on top.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        bool ours = false;
        // Windows in exclude are still hit-tested, because one of them on top hides whatever lies
        // below it.
        for (unsigned long e : exclude) ours = ours || e == *it;
        PickedWindow w;
        // A window that is not viewable, or has gone away during the walk, is skipped.
        if (!impl_->fill(static_cast<Window>(*it), w)) continue;
        if (x < w.left || x >= w.right || y < w.top || y >= w.bottom) continue;
        // The desktop and docks (panels, the tray) are no windows to record.
        if (!ours && impl_->isDesktopOrDock(static_cast<Window>(*it))) continue;
        // Our own window on top hides what is below it: nothing to pick there.
        if (ours) return std::nullopt;
        return w;
    }
    return std::nullopt;
}

std::optional<PickedWindow> WindowPicker::area(unsigned long id) {
    Display* d = impl_->d();
    if (!d) return std::nullopt;
    XErrorTrap trap(d);
    PickedWindow w;
    if (!impl_->fill(static_cast<Window>(id), w) || trap.failed()) return std::nullopt;
    return w;
}

bool WindowPicker::moveResize(const PickedWindow& w, int left, int top, int right, int bottom) {
    Display* d = impl_->d();
    if (!d) return false;
    XErrorTrap trap(d);
    // Static gravity: the position is the client's own, inside its frame.
    constexpr long kStaticGravity = 10;
    constexpr long kFlags = (1L << 8) | (1L << 9) | (1L << 10) | (1L << 11);  // x, y, width, height given
    // The area includes the frame, but the message carries the client size. An area 744 wide with
    // side frames 2 and 2 asks for 740. A target too small to hold the frame is refused.
    const int cw = right - left - w.frameLeft - w.frameRight;
    const int ch = bottom - top - w.frameTop - w.frameBottom;
    if (cw < 1 || ch < 1) return false;
    const bool sent = impl_->clientMessage(static_cast<Window>(w.id), "_NET_MOVERESIZE_WINDOW",
                                           kStaticGravity | kFlags, left + w.frameLeft, top + w.frameTop, cw, ch);
    // raise uses the same connection while this trap is still in place. XSync then waits for every
    // request, so errors can reach the trap before failed() is read.
    raise(w.id);
    XSync(d, False);
    return sent && !trap.failed();
}

bool WindowPicker::raise(unsigned long id) {
    Display* d = impl_->d();
    if (!d) return false;
    XErrorTrap trap(d);
    // Source 2: a pager-like request, which window managers honour without focus-stealing checks.
    const bool sent = impl_->clientMessage(static_cast<Window>(id), "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0, 0, 0);
    XRaiseWindow(d, static_cast<Window>(id));
    XFlush(d);
    return sent && !trap.failed();
}

// Works on any Xlib display passed in, not on this object's connection; null does nothing.
void WindowPicker::sync(void* display) {
    if (display) XSync(static_cast<Display*>(display), False);
}

}  // namespace platform
