/*
 * Test helpers that put a solid-colour, override-redirect window on the test run's X server, give
 * it keyboard focus under a title, hand focus back to the pointer root and move the pointer. Each
 * window owns a display connection opened with openDisplayRetrying and kept in Impl until the
 * destructor closes it. If the open fails, the window stays inert and ok() is false. Each of the
 * two free functions opens and closes a short-lived connection of its own.
 */
#include "ColourWindow.h"

#include <X11/Xlib.h>

#include "ScreenLock.h"

struct ColourWindow::Impl {
    Display* display = nullptr;
    Window window = 0;
};

ColourWindow::ColourWindow(int x, int y, int width, int height, unsigned long rgb)
    : impl_(std::make_unique<Impl>()) {
    impl_->display = testsupport::openDisplayRetrying();
    if (!impl_->display) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    impl_->window = XCreateWindow(impl_->display, DefaultRootWindow(impl_->display), x, y,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                  CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(impl_->display, impl_->window);
    // Waiting for the server here means the window is mapped before the constructor returns.
    XSync(impl_->display, False);
}

ColourWindow::~ColourWindow() {
    // Without a connection no window was created, so destruction is skipped entirely.
    if (!impl_->display) return;
    XDestroyWindow(impl_->display, impl_->window);
    XCloseDisplay(impl_->display);
}

bool ColourWindow::ok() const { return impl_->display != nullptr; }

bool ColourWindow::focus(const std::string& title) {
    if (!impl_->display) return false;
    XStoreName(impl_->display, impl_->window, title.c_str());
    // RevertToPointerRoot makes focus fall back to the pointer root if this window goes away.
    XSetInputFocus(impl_->display, impl_->window, RevertToPointerRoot, CurrentTime);
    XSync(impl_->display, False);
    return true;
}

bool focusPointerRoot() {
    Display* d = testsupport::openDisplayRetrying();
    if (!d) return false;
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

bool warpPointer(int x, int y) {
    Display* d = testsupport::openDisplayRetrying();
    if (!d) return false;
    // With None as source window, the pointer moves to the absolute point (x, y) on the root
    // window. The sync makes the move happen before the connection closes.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}
