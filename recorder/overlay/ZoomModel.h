#pragma once
// Where the zoom rectangle is at every moment: the zoom-in and zoom-out
// animations, the pan that follows the pointer, the pan lock, and the corner
// drags. Pure arithmetic on a clock the caller passes in, so the overlay thread
// and the tests drive the same code.
#include <cstdint>

struct ZoomRect {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const ZoomRect&) const = default;
};

class ZoomModel {
public:
    // The overlay's tick: about 15 a second is smooth enough for a moving view.
    static constexpr std::int64_t kTickUs = 67000;
    // A zoom in or out takes one second.
    static constexpr std::int64_t kZoomUs = 1000000;
    // Pans move at 1280 pixels a second.
    static constexpr double kPanPixelsPerSecond = 1280.0;
    // A dragged rectangle never gets smaller than this.
    static constexpr int kMinWidth = 320, kMinHeight = 240;

    // Results of a toggle: the status to report (action 24's p1), 0 when ignored.
    static constexpr int kZoomed = 10, kZoomLocked = 11, kUnzoomed = 12;

    ZoomModel(int screenWidth, int screenHeight, int zoomWidth, int zoomHeight);

    void setZoomSize(int width, int height);
    // Zoom in (with the lock when asked) or out, from the current zoomed flag.
    int toggle(bool zoomed, bool withLock, std::int64_t nowUs);
    // Turns the lock on when it is off and off when on; 10 or 11.
    static int toggleLock(bool lockOn) { return lockOn ? kZoomed : kZoomLocked; }
    // Back to the whole screen, no animation (a recording stopped).
    void reset();
    void setDesired(int x, int y);
    bool hasDesired() const { return desiredX_ != -1; }

    struct Tick {
        bool moved = false;         // the rectangle changed: tell the engine
        bool hideCorners = false;   // an animation ended unzoomed
        bool showCorners = false;   // an animation ended zoomed
    };
    Tick tick(std::int64_t nowUs, int cursorX, int cursorY, bool zoomed, bool locked);

    bool animating() const { return zoomAnimating_ || panAnimating_; }
    const ZoomRect& rect() const { return rect_; }

    // A corner marker dragged to a new place: 0 top-left, 1 top-right,
    // 2 bottom-left, 3 bottom-right; (x, y) is the rectangle's corner it stands
    // for. Shift resizes with the opposite corner fixed, Ctrl keeps the zoom
    // size's ratio, neither moves the whole rectangle.
    void dragCorner(int corner, int x, int y, bool shift, bool ctrl);

    int screenWidth() const { return W_; }
    int screenHeight() const { return H_; }
    int zoomWidth() const { return zoomW_; }
    int zoomHeight() const { return zoomH_; }

private:
    void clampIntoScreen();
    int W_, H_;
    int zoomW_ = 0, zoomH_ = 0;
    // The zoomed end of the running animation's size.
    int smallW_ = 0, smallH_ = 0;
    ZoomRect rect_;
    bool zoomAnimating_ = false;
    bool panAnimating_ = false;
    bool animationInitialised_ = false;
    bool zoomingIn_ = false;
    bool zoomedNow_ = false;
    std::int64_t startUs_ = 0, endUs_ = 0;
    int startX_ = -1, startY_ = -1, targetX_ = -1, targetY_ = -1;
    int cursorX_ = -1, cursorY_ = -1;
    int desiredX_ = -1, desiredY_ = -1;
};
