/*
 * Implements the full-screen test client. The constructor takes the display test lock and opens a
 * display connection. The first showFilled creates, maps and raises an override-redirect window
 * that covers the screen. fillRect and fillTwo paint into that window through one graphics context
 * and end with XSync, so the server has handled the drawing before the call returns and a mirror
 * test can wait for the matching damage. movePointer injects motion through XTest. The destructor
 * frees the context and the window and closes the connection, and only then releases the lock.
 */
#include "MirrorScreen.h"

#include "ScreenLock.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

// Window and gc stay zero until the first showFilled; width and height hold the default screen's
// size, read once at construction.
struct MirrorScreen::Impl {
    int lockFd = -1;
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    int width = 0;
    int height = 0;
};

// The lock is taken before the display is opened and is kept even when opening fails; ok() then
// reports false, and the drawing methods use display without checking it, so callers test ok()
// first.
MirrorScreen::MirrorScreen() : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.lockFd = testsupport::lockScreen();
    m.display = testsupport::openDisplayRetrying();
    if (!m.display) return;
    m.width = DisplayWidth(m.display, DefaultScreen(m.display));
    m.height = DisplayHeight(m.display, DefaultScreen(m.display));
}

MirrorScreen::~MirrorScreen() {
    Impl& m = *impl_;
    if (m.display) {
        if (m.gc) XFreeGC(m.display, m.gc);
        if (m.window) XDestroyWindow(m.display, m.window);
        XCloseDisplay(m.display);
    }
    if (m.lockFd >= 0) ::close(m.lockFd);
}

bool MirrorScreen::ok() const { return impl_->display != nullptr; }
int MirrorScreen::width() const { return impl_->width; }
int MirrorScreen::height() const { return impl_->height; }

// Override-redirect keeps any window manager from moving or decorating the window, so it lies
// exactly over the screen at 0,0; later calls only raise it and repaint it.
void MirrorScreen::showFilled(std::uint32_t rgb) {
    Impl& m = *impl_;
    if (!m.window) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0;
        m.window = XCreateWindow(m.display, DefaultRootWindow(m.display), 0, 0,
                                 static_cast<unsigned>(m.width), static_cast<unsigned>(m.height), 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &a);
        m.gc = XCreateGC(m.display, m.window, 0, nullptr);
        XMapRaised(m.display, m.window);
    }
    XRaiseWindow(m.display, m.window);
    fillRect(0, 0, m.width, m.height, rgb);
}

void MirrorScreen::fillRect(int x, int y, int w, int h, std::uint32_t rgb) {
    Impl& m = *impl_;
    // A TrueColor 24-bit visual: the pixel value is the colour.
    XSetForeground(m.display, m.gc, rgb);
    XFillRectangle(m.display, m.window, m.gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    // XSync returns once the server has processed the fill, so the damage exists by the time the
    // test starts waiting for a frame-ready.
    XSync(m.display, False);
}

// Both rectangles go to the server in one XFillRectangles request; the frame test expects this to
// produce a single frame-ready covering the bounding box of the two.
void MirrorScreen::fillTwo(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2,
                           std::uint32_t rgb) {
    Impl& m = *impl_;
    XRectangle r[2] = {{static_cast<short>(x1), static_cast<short>(y1), static_cast<unsigned short>(w1),
                        static_cast<unsigned short>(h1)},
                       {static_cast<short>(x2), static_cast<short>(y2), static_cast<unsigned short>(w2),
                        static_cast<unsigned short>(h2)}};
    XSetForeground(m.display, m.gc, rgb);
    XFillRectangles(m.display, m.window, m.gc, r, 2);
    XSync(m.display, False);
}

void MirrorScreen::movePointer(int x, int y) {
    // Screen number -1 moves the pointer on the current screen, and CurrentTime sends the motion
    // with no delay.
    XTestFakeMotionEvent(impl_->display, -1, x, y, CurrentTime);
    XSync(impl_->display, False);
}
