/*
 * Reads the X pointer's image, position and buttons over a connection of its own. The constructor
 * opens the display, requires XFixes and records the default root, throwing DisplayError on
 * failure, with the lost-connection text when the connection broke during the checks. readImage
 * fetches the cursor image through XFixes, and readState queries position and buttons relative to
 * the root. Both trap X errors and return false, leaving out untouched, when the connection is
 * unusable or the request failed.
 */
#include "platform/PointerSource.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/ScreenGrabber.h"
#include "platform/XConnection.h"
#include "platform/XErrorTrap.h"

namespace platform {

struct PointerSource::Impl {
    explicit Impl(const std::string& displayName) : conn(displayName) {}
    // Closed on the thread whose call found it broken; reads fail from then on.
    XConnection conn;
    Window root = 0;
};

PointerSource::PointerSource(const std::string& displayName)
    : impl_(std::make_unique<Impl>(displayName)) {
    Display* d = impl_->conn.get();
    if (!d) throw DisplayError("cannot open display \"" + impl_->conn.name() + "\"");
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(d, &eventBase, &errorBase)) {
        if (!impl_->conn.usable()) throw DisplayError(kConnectionLostText);
        throw DisplayError("the X server has no XFixes extension");
    }
    int major = 0, minor = 0;
    // XFixesQueryVersion also tells the server which XFixes version the client speaks, which
    // XFixes needs before its other requests.
    XFixesQueryVersion(d, &major, &minor);
    impl_->root = DefaultRootWindow(d);
    // Checked after the queries so that a connection lost during them also fails the construction.
    if (!impl_->conn.usable()) throw DisplayError(kConnectionLostText);
}

PointerSource::~PointerSource() = default;

bool PointerSource::lost() const {
    return impl_->conn.lost();
}

bool PointerSource::readImage(PointerImage& out) {
    if (!impl_->conn.usable()) return false;
    Display* d = impl_->conn.get();
    XErrorTrap trap(d);
    XFixesCursorImage* img = XFixesGetCursorImage(d);
    // A request that raised an X error or broke the connection frees any reply and reports
    // failure.
    if (!img || trap.errorSeen() || !impl_->conn.usable()) {
        if (img) XFree(img);
        return false;
    }
    out.x = img->x;
    out.y = img->y;
    out.xhot = img->xhot;
    out.yhot = img->yhot;
    out.width = img->width;
    out.height = img->height;
    out.serial = img->cursor_serial;
    // The pixel count is width*height computed in size_t, e.g. 24x24 gives 576 entries.
    const std::size_t n = static_cast<std::size_t>(img->width) * img->height;
    out.argb.resize(n);
    // Xlib hands the pixels over as longs (64 bits on LP64); the value is 32 bits.
    for (std::size_t i = 0; i < n; ++i) out.argb[i] = static_cast<std::uint32_t>(img->pixels[i]);
    XFree(img);
    return true;
}

bool PointerSource::readState(PointerState& out) {
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    if (!impl_->conn.usable()) return false;
    Display* d = impl_->conn.get();
    XErrorTrap trap(d);
    const bool ok = XQueryPointer(d, impl_->root, &rootReturn, &child, &rootX, &rootY, &winX, &winY,
                                  &mask) &&
                    !trap.errorSeen();
    if (!impl_->conn.usable() || !ok) return false;
    out.x = rootX;
    out.y = rootY;
    // Only buttons 1 and 3 are reported; the middle button and any other modifier bits are
    // ignored.
    out.leftDown = (mask & Button1Mask) != 0;
    out.rightDown = (mask & Button3Mask) != 0;
    return true;
}

}  // namespace platform
