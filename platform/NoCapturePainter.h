#pragma once
// Paints over the windows marked _LUMORA_NO_CAPTURE, in a copy of the screen,
// what lies beneath them: the other top-level windows in their stacking order,
// read from their own contents (the X server keeps those off screen while the
// top-level windows are redirected through XComposite, automatic mode, which
// lasts as long as a marked window is shown), on the root's background picture
// (black when the desktop has none).
//
// The window list is read again only when the server reports a change to it
// (structure events on the root); a frame without changes costs one image read
// per window under a marked one. Platform-internal: it includes Xlib.
#include <X11/Xlib.h>

#include "platform/ScreenGrabber.h"

#include <cstdint>
#include <map>
#include <vector>

namespace platform {


class NoCapturePainter {
public:
    // Uses the caller's connection (one thread at a time, the caller's). Without
    // XComposite it stays inactive and paints nothing. With takesEvents the
    // painter reads the connection's queued events itself (nobody else wants
    // them); otherwise the caller hands it each one through noteEvent().
    NoCapturePainter(Display* display, Window root, bool takesEvents = true);
    ~NoCapturePainter();
    NoCapturePainter(const NoCapturePainter&) = delete;
    NoCapturePainter& operator=(const NoCapturePainter&) = delete;

    bool active() const { return active_; }
    // The connection is gone: the destructor must not touch it.
    void abandon() { active_ = false; }
    // Paints over the marked windows inside rect of the screen; pixels is rect's
    // copy, 32-bit BGRX rows of stride bytes. Returns the number of marked
    // windows painted over; painted (if given) receives their parts, in screen
    // coordinates.
    int paint(std::uint8_t* pixels, int stride, const DisplayRect& rect,
              std::vector<DisplayRect>* painted = nullptr);
    // An event the caller took off the connection: a change to the window list
    // is noted (true), anything else ignored (false).
    bool noteEvent(const XEvent& e);
    // While marked windows are shown (and the windows redirected): has the server
    // put the windows' pending drawing on the screen, so that screen damage
    // tracking sees it. One small round trip.
    void flushScreen();
    bool redirected() const { return redirected_; }
    // Marked windows known after the last paint (tests, benchmarks).
    int markedWindows() const;
    // Times the window list was read (tests, benchmarks).
    long refreshes() const { return refreshes_; }

private:
    struct Top {
        Window id = 0;
        int x = 0, y = 0, w = 0, h = 0;  // outer edges, border included
        int border = 0;
        bool marked = false;
    };
    void drainEvents();
    void setRedirected(bool on);
    void refresh();
    bool isMarked(Window w);
    bool hasMark(Window w);
    // Copies the part r of window t (screen coordinates) into the picture.
    void copyWindow(const Top& t, int rx, int ry, int rw, int rh, std::uint8_t* pixels, int stride,
                    int originX, int originY);
    void fillBackground(int rx, int ry, int rw, int rh, std::uint8_t* pixels, int stride, int originX,
                        int originY);

    Display* display_;
    Window root_;
    Atom mark_ = 0;
    Atom rootPicture_ = 0;
    bool active_ = false;
    bool takesEvents_;
    bool dirty_ = true;
    bool redirected_ = false;
    long refreshes_ = 0;
    std::vector<Top> tops_;          // viewable top-level windows, bottom to top
    std::map<Window, bool> marked_;  // verdicts, dropped when a window changes parent or maps
};

}  // namespace platform
