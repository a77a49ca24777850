/*
 * Implements the stacked-window helper. The constructor takes the display test lock, opens a
 * connection and maps a black override-redirect backdrop over the whole screen as window 0. Each
 * add creates another override-redirect window with its colour as the background pixel, optionally
 * marks it to be kept out of capture, maps it on top and records it, so its returned number is its
 * index in windows. fill and move find windows by that index, and screenPixel reads the root
 * window. Every change ends in settle, so the server has drawn it before the call returns. The
 * destructor destroys the windows topmost first, then closes the display and the lock.
 */
#include "StackedWindows.h"

#include "ScreenLock.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <vector>

#include "platform/NoCapture.h"

struct StackedWindows::Impl {
    int lockFd = -1;
    Display* display = nullptr;
    // Index 0 is the backdrop; later entries run from bottom to top, because each add raises its
    // window above all earlier ones.
    std::vector<Window> windows;

    // The background pixel does all the painting: the server fills exposed areas with it, so no
    // graphics context is needed.
    Window create(int x, int y, int w, int h, std::uint32_t rgb) {
        XSetWindowAttributes a{};
        a.override_redirect = True;  // placed exactly, whatever manages windows
        a.background_pixel = rgb;
        const Window win = XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(w),
                                         static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                         CWOverrideRedirect | CWBackPixel, &a);
        return win;
    }
    void settle() {
        XSync(display, False);
        // The server draws backgrounds at once; a little slack for a loaded machine.
        ::usleep(150000);
    }
};

StackedWindows::StackedWindows() : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.lockFd = testsupport::lockScreen();
    m.display = testsupport::openDisplayRetrying();
    if (!m.display) return;
    const int screen = DefaultScreen(m.display);
    const Window backdrop = m.create(0, 0, DisplayWidth(m.display, screen), DisplayHeight(m.display, screen), 0);
    XMapRaised(m.display, backdrop);
    m.windows.push_back(backdrop);
    m.settle();
}

StackedWindows::~StackedWindows() {
    Impl& m = *impl_;
    if (m.display) {
        for (auto it = m.windows.rbegin(); it != m.windows.rend(); ++it) XDestroyWindow(m.display, *it);
        XCloseDisplay(m.display);
    }
    if (m.lockFd >= 0) ::close(m.lockFd);
}

bool StackedWindows::ok() const { return impl_->display != nullptr; }

// Marking comes before mapping, so the window is never shown unmarked; XSync first flushes the
// create request, so the window exists on the server before markNoCapture gets its id.
int StackedWindows::add(int x, int y, int w, int h, std::uint32_t rgb, bool marked) {
    Impl& m = *impl_;
    const Window win = m.create(x, y, w, h, rgb);
    if (marked) {
        XSync(m.display, False);
        platform::markNoCapture(win);
    }
    XMapRaised(m.display, win);
    m.windows.push_back(win);
    m.settle();
    // The returned number is the window's index; with the backdrop at 0, the first window added is
    // 1.
    return static_cast<int>(m.windows.size()) - 1;
}

// at() throws std::out_of_range for a number that add never returned; XClearWindow repaints the
// window with its new background pixel.
void StackedWindows::fill(int window, std::uint32_t rgb) {
    Impl& m = *impl_;
    const Window win = m.windows.at(static_cast<std::size_t>(window));
    XSetWindowBackground(m.display, win, rgb);
    XClearWindow(m.display, win);
    m.settle();
}

void StackedWindows::move(int window, int x, int y) {
    Impl& m = *impl_;
    XMoveWindow(m.display, m.windows.at(static_cast<std::size_t>(window)), x, y);
    m.settle();
}

// Reads one pixel of the root window, which shows the result of the stacking. 0xffffffff lies
// outside the 24-bit range and reports a failed read; the mask keeps only the 24 colour bits.
std::uint32_t StackedWindows::screenPixel(int x, int y) {
    Impl& m = *impl_;
    XImage* img = XGetImage(m.display, DefaultRootWindow(m.display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0xffffffff;
    const auto p = static_cast<std::uint32_t>(XGetPixel(img, 0, 0) & 0xffffff);
    XDestroyImage(img);
    return p;
}
