/*
 * Test helper that shows a window at the origin and repaints it with the next palette colour every
 * intervalMs milliseconds on a thread of its own, counting each repaint. Impl holds the display,
 * window and GC together with the atomics shared with that thread: stop ends the loop, and flips
 * publishes the count once each fill has reached the server. colourIndex maps a sampled pixel back
 * to a palette index, so a test can match what a screen copy saw against the count. The destructor
 * stops and joins the thread before freeing the X resources it draws with.
 */
#include "FlipWindow.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ScreenLock.h"

struct FlipWindow::Impl {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    int width = 0, height = 0, intervalMs = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> flips{0};
    std::thread thread;
};

// Each channel is rounded to full or none at 127, and the resulting 0xRRGGBB is looked up in
// kPalette. For example (200, 30, 140) gives 0xFF00FF; a colour that is not in the palette gives
// -1.
int FlipWindow::colourIndex(unsigned r, unsigned g, unsigned b) {
    const unsigned long rgb = (r > 127 ? 0xFF0000ul : 0) | (g > 127 ? 0x00FF00ul : 0) | (b > 127 ? 0x0000FFul : 0);
    for (int i = 0; i < kColours; ++i)
        if (kPalette[i] == rgb) return i;
    return -1;
}

FlipWindow::FlipWindow(int width, int height, int intervalMs) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.width = width, m.height = height, m.intervalMs = intervalMs;
    m.display = testsupport::openDisplayRetrying();
    // If the display cannot be opened, no window or thread is made and the destructor returns at
    // once.
    if (!m.display) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = kPalette[0];
    m.window = XCreateWindow(m.display, DefaultRootWindow(m.display), 0, 0, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
    m.gc = XCreateGC(m.display, m.window, 0, nullptr);
    XMapRaised(m.display, m.window);
    XSync(m.display, False);
    // One fill request per picture: the server carries it out whole, so no
    // screen copy can catch the window half painted.
    m.thread = std::thread([&m] {
        long n = 0;
        auto next = std::chrono::steady_clock::now();
        while (!m.stop.load()) {
            ++n;
            // Picture n uses palette entry n % kColours, and the background already shows entry 0,
            // so the flip count tells which colour is on screen.
            XSetForeground(m.display, m.gc, kPalette[n % kColours]);
            XFillRectangle(m.display, m.window, m.gc, 0, 0, static_cast<unsigned>(m.width),
                           static_cast<unsigned>(m.height));
            // Syncing before storing the count means flips only rises after the server has done
            // the fill.
            XSync(m.display, False);
            m.flips.store(n);
            // Each deadline advances from the one before, not from now, so drawing time does not
            // stretch the period.
            next += std::chrono::milliseconds(m.intervalMs);
            std::this_thread::sleep_until(next);
        }
    });
}

FlipWindow::~FlipWindow() {
    Impl& m = *impl_;
    if (!m.display) return;
    // The thread checks stop on each loop and draws with the display, GC and window, so it must be
    // joined before these are freed.
    m.stop.store(true);
    if (m.thread.joinable()) m.thread.join();
    XFreeGC(m.display, m.gc);
    XDestroyWindow(m.display, m.window);
    XCloseDisplay(m.display);
}

bool FlipWindow::ok() const { return impl_->display != nullptr; }

long FlipWindow::flips() const { return impl_->flips.load(); }
