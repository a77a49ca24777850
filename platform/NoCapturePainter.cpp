#include "platform/NoCapturePainter.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstring>

#include "platform/NoCapture.h"
#include "platform/XConnection.h"
#include "platform/XErrorTrap.h"

namespace platform {
namespace {

// The rows of an image read from the server, when they are the screen's layout.
bool isBgrx(const XImage* img) {
    return img && img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
           img->green_mask == 0xff00 && img->blue_mask == 0xff;
}

// A pixmap has no visual, so Xlib leaves the colour masks of its image at 0: a
// 24-bit pixmap in 32-bit pixels holds the screen's own BGRX layout.
bool isBgrxPixmap(const XImage* img) {
    if (isBgrx(img)) return true;
    return img && img->bits_per_pixel == 32 && img->byte_order == LSBFirst && (img->depth == 24 || img->depth == 32) &&
           img->red_mask == 0 && img->green_mask == 0 && img->blue_mask == 0;
}

void copyImage(const XImage* img, int w, int h, std::uint8_t* pixels, int stride, int dx, int dy) {
    for (int row = 0; row < h; ++row)
        std::memcpy(pixels + static_cast<std::ptrdiff_t>(dy + row) * stride + static_cast<std::ptrdiff_t>(dx) * 4,
                    img->data + static_cast<std::ptrdiff_t>(row) * img->bytes_per_line, static_cast<std::size_t>(w) * 4);
}

}  // namespace

bool markNoCapture(unsigned long window, const std::string& displayName) {
    XConnection conn(displayName);
    Display* d = conn.get();
    if (!d || window == 0) return false;
    XErrorTrap trap(d);
    const Atom mark = XInternAtom(d, kNoCaptureProperty, False);
    const long one = 1;
    XChangeProperty(d, static_cast<Window>(window), mark, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&one), 1);
    return !trap.failed() && conn.usable();
}

NoCapturePainter::NoCapturePainter(Display* display, Window root, bool takesEvents)
    : display_(display), root_(root), takesEvents_(takesEvents) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 2;
    if (!display_ || !XCompositeQueryExtension(display_, &eventBase, &errorBase) ||
        !XCompositeQueryVersion(display_, &major, &minor) || (major == 0 && minor < 2))
        return;
    mark_ = XInternAtom(display_, kNoCaptureProperty, False);
    rootPicture_ = XInternAtom(display_, "_XROOTPMAP_ID", False);
    XErrorTrap trap(display_);
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, root_, &attrs);
    XSelectInput(display_, root_, attrs.your_event_mask | SubstructureNotifyMask);
    active_ = !trap.failed();
}

NoCapturePainter::~NoCapturePainter() {
    if (!active_) return;
    setRedirected(false);
}

void NoCapturePainter::setRedirected(bool on) {
    if (on == redirected_) return;
    XErrorTrap trap(display_);
    // Automatic redirection keeps every top-level window's contents, covered or
    // not, while the server still draws the screen itself; any number of clients
    // may ask for it, beside a compositing manager's manual redirection. Only
    // while a marked window is shown: the server then puts the windows' drawing
    // on the screen late (when it is idle or the screen is read), which damage
    // tracking of the screen alone would miss.
    if (on)
        XCompositeRedirectSubwindows(display_, root_, CompositeRedirectAutomatic);
    else
        XCompositeUnredirectSubwindows(display_, root_, CompositeRedirectAutomatic);
    redirected_ = on && !trap.failed();
}

void NoCapturePainter::flushScreen() {
    if (!redirected_) return;
    // Reading the screen makes the server put the redirected windows' pending
    // drawing on it, reporting it as damage to whoever tracks the screen.
    XErrorTrap trap(display_);
    XImage* img = XGetImage(display_, root_, 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (img) XDestroyImage(img);
}

int NoCapturePainter::markedWindows() const {
    return static_cast<int>(std::count_if(tops_.begin(), tops_.end(), [](const Top& t) { return t.marked; }));
}

bool NoCapturePainter::noteEvent(const XEvent& e) {
    switch (e.type) {
        case MapNotify: marked_.erase(e.xmap.window); break;
        case DestroyNotify: marked_.erase(e.xdestroywindow.window); break;
        case ReparentNotify:
            marked_.erase(e.xreparent.window);
            marked_.erase(e.xreparent.parent);
            break;
        case CreateNotify: marked_.erase(e.xcreatewindow.window); break;
        case UnmapNotify:
        case ConfigureNotify:
        case CirculateNotify:
        case GravityNotify: break;
        default: return false;
    }
    dirty_ = true;
    return true;
}

void NoCapturePainter::drainEvents() {
    // The grab before this was a round trip: the events are already read.
    while (XEventsQueued(display_, QueuedAlready) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        noteEvent(e);
    }
}

bool NoCapturePainter::hasMark(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(display_, w, mark_, 0, 1, False, AnyPropertyType, &type, &format, &count,
                                      &after, &data);
    if (data) XFree(data);
    return rc == Success && type != None;
}

bool NoCapturePainter::isMarked(Window w) {
    auto it = marked_.find(w);
    if (it != marked_.end()) return it->second;
    // The window manager's frame holds the marked window one level down.
    bool marked = hasMark(w);
    if (!marked) {
        Window rootReturn = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, w, &rootReturn, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !marked; ++i) marked = hasMark(children[i]);
            if (children) XFree(children);
        }
    }
    marked_[w] = marked;
    return marked;
}

void NoCapturePainter::refresh() {
    dirty_ = false;
    ++refreshes_;
    tops_.clear();
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XErrorTrap trap(display_);
    if (!XQueryTree(display_, root_, &rootReturn, &parent, &children, &count)) return;
    std::map<Window, bool> seen;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a{};
        // A window gone meanwhile fails here and is left out.
        if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable || a.c_class != InputOutput)
            continue;
        Top t;
        t.id = children[i];
        t.x = a.x;
        t.y = a.y;
        t.w = a.width + 2 * a.border_width;
        t.h = a.height + 2 * a.border_width;
        t.border = a.border_width;
        t.marked = isMarked(t.id);
        seen[t.id] = t.marked;
        tops_.push_back(t);
    }
    if (children) XFree(children);
    marked_ = std::move(seen);
    setRedirected(markedWindows() > 0);
}

void NoCapturePainter::fillBackground(int rx, int ry, int rw, int rh, std::uint8_t* pixels, int stride, int originX,
                                      int originY) {
    // A wallpaper setter leaves its picture on the root as this property.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Pixmap picture = None;
    if (XGetWindowProperty(display_, root_, rootPicture_, 0, 1, False, XA_PIXMAP, &type, &format, &count, &after,
                           &data) == Success &&
        data && type == XA_PIXMAP && format == 32 && count == 1)
        picture = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    if (picture != None) {
        XErrorTrap trap(display_);
        XImage* img = XGetImage(display_, picture, rx, ry, static_cast<unsigned>(rw), static_cast<unsigned>(rh),
                                AllPlanes, ZPixmap);
        const bool ok = img && !trap.errorSeen() && isBgrxPixmap(img);
        if (ok) copyImage(img, rw, rh, pixels, stride, rx - originX, ry - originY);
        if (img) XDestroyImage(img);
        if (ok) return;
    }
    for (int row = 0; row < rh; ++row)
        std::memset(pixels + static_cast<std::ptrdiff_t>(ry - originY + row) * stride +
                        static_cast<std::ptrdiff_t>(rx - originX) * 4,
                    0, static_cast<std::size_t>(rw) * 4);
}

void NoCapturePainter::copyWindow(const Top& t, int rx, int ry, int rw, int rh, std::uint8_t* pixels, int stride,
                                  int originX, int originY) {
    XErrorTrap trap(display_);
    // Redirected, a window answers with its own contents even where it is covered.
    // Window coordinates start inside the border; the border lies at negative ones.
    XImage* img = XGetImage(display_, t.id, rx - t.x - t.border, ry - t.y - t.border, static_cast<unsigned>(rw), static_cast<unsigned>(rh),
                            AllPlanes, ZPixmap);
    if (img && !trap.errorSeen() && isBgrx(img)) copyImage(img, rw, rh, pixels, stride, rx - originX, ry - originY);
    if (img) XDestroyImage(img);
    // A window that went away meanwhile: the next frame reads the list again.
    if (trap.errorSeen()) dirty_ = true;
}

int NoCapturePainter::paint(std::uint8_t* pixels, int stride, const DisplayRect& rect,
                            std::vector<DisplayRect>* painted) {
    if (!active_ || !pixels) return 0;
    if (takesEvents_) drainEvents();
    if (dirty_) refresh();
    int count = 0;
    for (const Top& m : tops_) {
        if (!m.marked) continue;
        const int x0 = std::max(m.x, rect.x), y0 = std::max(m.y, rect.y);
        const int x1 = std::min(m.x + m.w, rect.x + rect.width), y1 = std::min(m.y + m.h, rect.y + rect.height);
        if (x1 <= x0 || y1 <= y0) continue;
        fillBackground(x0, y0, x1 - x0, y1 - y0, pixels, stride, rect.x, rect.y);
        // Every other window over that part, bottom to top: what is beneath the
        // marked one, and what lies on top of it again.
        for (const Top& t : tops_) {
            if (t.marked) continue;
            const int ax = std::max(t.x, x0), ay = std::max(t.y, y0);
            const int bx = std::min(t.x + t.w, x1), by = std::min(t.y + t.h, y1);
            if (bx <= ax || by <= ay) continue;
            copyWindow(t, ax, ay, bx - ax, by - ay, pixels, stride, rect.x, rect.y);
        }
        ++count;
        if (painted) painted->push_back({x0, y0, x1 - x0, y1 - y0});
    }
    return count;
}

}  // namespace platform
