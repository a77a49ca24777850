#include "MirrorScreen.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The per-display lock of the capture tests (tests/capture/XTestScreen.cpp):
// one screen-sized window of one test program would cover another's drawing.
int lockScreen() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    for (char& c : display)
        if (c == '/' || c == ':') c = '_';
    const std::string path = std::string(dir) + "/lumora-test-screen" + display + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    return fd;
}

}  // namespace

struct MirrorScreen::Impl {
    int lockFd = -1;
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    int width = 0;
    int height = 0;
};

MirrorScreen::MirrorScreen() : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.lockFd = lockScreen();
    // Right after the previous holder exits the server may still be tearing its
    // client down and refuse the connection for a moment.
    for (int attempt = 0; attempt < 50 && !m.display; ++attempt) {
        if (attempt) ::usleep(100 * 1000);
        m.display = XOpenDisplay(nullptr);
    }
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
    XSync(m.display, False);
}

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
    XTestFakeMotionEvent(impl_->display, -1, x, y, CurrentTime);
    XSync(impl_->display, False);
}
