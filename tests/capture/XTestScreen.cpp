// The X side of the test client.
#include "XTestScreen.h"

#include "ScreenLock.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Zero handles and a lockFd of -1 mean "not made yet"; the destructor frees only the ones that are
// set.
struct XTestScreen::Impl {
    int lockFd = -1;
    Display* display = nullptr;
    Window root = 0;
    Window window = 0;
    Cursor cursor = 0;
    int width = 0;
    int height = 0;
};

// The screen lock is taken before the display is opened. If the display cannot be opened the
// constructor returns early, ok() reports false, and width and height stay 0.
XTestScreen::XTestScreen() : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.lockFd = testsupport::lockScreen();
    m.display = testsupport::openDisplayRetrying();
    if (!m.display) return;
    m.root = DefaultRootWindow(m.display);
    m.width = DisplayWidth(m.display, DefaultScreen(m.display));
    m.height = DisplayHeight(m.display, DefaultScreen(m.display));
}

// The cursor and window are freed while the connection is still open, because freeing them needs
// it. The display is closed after that, and the lock is released last.
XTestScreen::~XTestScreen() {
    Impl& m = *impl_;
    if (m.display) {
        if (m.cursor) XFreeCursor(m.display, m.cursor);
        if (m.window) XDestroyWindow(m.display, m.window);
        XCloseDisplay(m.display);
    }
    if (m.lockFd >= 0) ::close(m.lockFd);  // releases the lock
}

// The other methods use the display without checking it, so callers must test ok() first.
bool XTestScreen::ok() const { return impl_->display != nullptr; }
int XTestScreen::width() const { return impl_->width; }
int XTestScreen::height() const { return impl_->height; }

// A second call returns at once, so only one window is ever made. Override-redirect keeps the
// window manager from placing or decorating it, so it stays at (0, 0) and covers the full screen.
void XTestScreen::showWindow() {
    Impl& m = *impl_;
    if (m.window) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0;
    m.window = XCreateWindow(m.display, m.root, 0, 0, static_cast<unsigned>(m.width),
                             static_cast<unsigned>(m.height), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(m.display, m.window);
    // Waits until the server has handled the map request, so later drawing goes to a mapped
    // window.
    XSync(m.display, False);
}

// Every call builds a full-screen buffer of width × height 32-bit words. XCreateImage is told the
// buffer has 32 bits per pixel and width × 4 bytes per row.
void XTestScreen::paint(const std::function<std::uint32_t(int, int)>& pixel) {
    showWindow();
    Impl& m = *impl_;
    // The window is raised again so the picture is on top even if another window has come above it
    // since showWindow.
    XRaiseWindow(m.display, m.window);
    std::vector<std::uint32_t> data(static_cast<std::size_t>(m.width) * m.height);
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) data[static_cast<std::size_t>(y) * m.width + x] = pixel(x, y);
    const int screen = DefaultScreen(m.display);
    XImage* img = XCreateImage(m.display, DefaultVisual(m.display, screen),
                               static_cast<unsigned>(DefaultDepth(m.display, screen)), ZPixmap, 0,
                               reinterpret_cast<char*>(data.data()), static_cast<unsigned>(m.width),
                               static_cast<unsigned>(m.height), 32, m.width * 4);
    GC gc = XCreateGC(m.display, m.window, 0, nullptr);
    XPutImage(m.display, m.window, gc, img, 0, 0, 0, 0, static_cast<unsigned>(m.width),
              static_cast<unsigned>(m.height));
    XFreeGC(m.display, gc);
    // The pixel memory belongs to the vector. Clearing img->data stops XDestroyImage from freeing
    // it.
    img->data = nullptr;
    XDestroyImage(img);
    // The image is on the server before paint returns, so a capture taken right after sees it.
    XSync(m.display, False);
}

// Rows must not be empty, and each row must be at least as long as rows[0], which sets the width.
void XTestScreen::setCursor(const std::vector<std::string>& rows, int xhot, int yhot, Rgb16 fg,
                            Rgb16 bg) {
    showWindow();
    Impl& m = *impl_;
    const int h = static_cast<int>(rows.size());
    const int w = static_cast<int>(rows[0].size());
    // Bitmap rows are padded to whole bytes. For example, w = 16 gives 2 bytes per row, and w = 9
    // also gives 2.
    const int stride = (w + 7) / 8;
    std::vector<char> src(static_cast<std::size_t>(stride) * h, 0);
    std::vector<char> mask(src.size(), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const char c = rows[y][x];
            // Bitmap rows are least significant bit first.
            const char bit = static_cast<char>(1 << (x & 7));
            // '#' and '.' both set the mask bit, but only '#' sets the source bit. So '.' pixels
            // show the background colour and ' ' pixels show nothing.
            if (c != ' ') mask[static_cast<std::size_t>(y) * stride + x / 8] |= bit;
            if (c == '#') src[static_cast<std::size_t>(y) * stride + x / 8] |= bit;
        }
    Pixmap ps = XCreateBitmapFromData(m.display, m.window, src.data(), static_cast<unsigned>(w),
                                      static_cast<unsigned>(h));
    Pixmap pm = XCreateBitmapFromData(m.display, m.window, mask.data(), static_cast<unsigned>(w),
                                      static_cast<unsigned>(h));
    // XColor channels are 16 bits wide, so 0xffff is full intensity.
    XColor f{}, b{};
    f.red = fg.r, f.green = fg.g, f.blue = fg.b, f.flags = DoRed | DoGreen | DoBlue;
    b.red = bg.r, b.green = bg.g, b.blue = bg.b, b.flags = DoRed | DoGreen | DoBlue;
    Cursor c = XCreatePixmapCursor(m.display, ps, pm, &f, &b, static_cast<unsigned>(xhot),
                                   static_cast<unsigned>(yhot));
    XFreePixmap(m.display, ps);
    XFreePixmap(m.display, pm);
    // The shape is defined on the test window only, so it shows while the pointer is over that
    // window.
    XDefineCursor(m.display, m.window, c);
    // The old cursor is freed only after the new one is defined, so the window never refers to a
    // freed cursor.
    if (m.cursor) XFreeCursor(m.display, m.cursor);
    m.cursor = c;
    XSync(m.display, False);
}

void XTestScreen::movePointer(int x, int y) {
    // Screen -1 means the pointer's current screen. The coordinates are absolute.
    XTestFakeMotionEvent(impl_->display, -1, x, y, CurrentTime);
    XSync(impl_->display, False);
}
