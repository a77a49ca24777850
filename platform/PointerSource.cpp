#include "platform/PointerSource.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>

#include "platform/ScreenGrabber.h"
#include "platform/XErrorTrap.h"

namespace platform {

struct PointerSource::Impl {
    Display* display = nullptr;
    Window root = 0;
};

PointerSource::PointerSource(const std::string& displayName) : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!impl_->display) {
        const char* env = displayName.empty() ? std::getenv("DISPLAY") : displayName.c_str();
        throw DisplayError(std::string("cannot open display \"") + (env ? env : "") + "\"");
    }
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(impl_->display, &eventBase, &errorBase)) {
        XCloseDisplay(impl_->display);
        throw DisplayError("the X server has no XFixes extension");
    }
    int major = 0, minor = 0;
    XFixesQueryVersion(impl_->display, &major, &minor);
    impl_->root = DefaultRootWindow(impl_->display);
}

PointerSource::~PointerSource() {
    XCloseDisplay(impl_->display);
}

bool PointerSource::readImage(PointerImage& out) {
    XErrorTrap trap(impl_->display);
    XFixesCursorImage* img = XFixesGetCursorImage(impl_->display);
    if (!img || trap.errorSeen()) {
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
    XErrorTrap trap(impl_->display);
    if (!XQueryPointer(impl_->display, impl_->root, &rootReturn, &child, &rootX, &rootY, &winX,
                       &winY, &mask) ||
        trap.errorSeen())
        return false;
    out.x = rootX;
    out.y = rootY;
    out.leftDown = (mask & Button1Mask) != 0;
    out.rightDown = (mask & Button3Mask) != 0;
    return true;
}

}  // namespace platform
