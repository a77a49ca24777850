/*
 * Moves the zoom rectangle over time, using only the times the caller passes in. toggle arms a
 * one-second size animation between the whole screen and the small size, and tick advances
 * whichever animation is running. The size follows the time fraction, while the position eases
 * from where it was to a target fixed on the animation's first tick. When zoomed, unlocked and
 * idle, a pointer near an edge starts a pan at a fixed speed. dragCorner moves or resizes the
 * rectangle directly and clamps it into the screen, and reset returns to the whole screen with no
 * animation.
 */
#include "recorder/overlay/ZoomModel.h"

#include <algorithm>
#include <cmath>

namespace {

// Rounds to the nearest int, with halves going away from zero.
int roundi(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

ZoomModel::ZoomModel(int screenWidth, int screenHeight, int zoomWidth, int zoomHeight)
    : W_(std::max(1, screenWidth)), H_(std::max(1, screenHeight)) {
    setZoomSize(zoomWidth, zoomHeight);
    reset();
}

void ZoomModel::setZoomSize(int width, int height) {
    zoomW_ = std::clamp(width, 1, W_);
    zoomH_ = std::clamp(height, 1, H_);
}

void ZoomModel::reset() {
    rect_ = {0, 0, W_, H_};
    zoomAnimating_ = panAnimating_ = animationInitialised_ = false;
    zoomedNow_ = zoomingIn_ = false;
    startX_ = startY_ = targetX_ = targetY_ = -1;
    desiredX_ = desiredY_ = -1;
}

void ZoomModel::setDesired(int x, int y) {
    desiredX_ = x;
    desiredY_ = y;
}

int ZoomModel::toggle(bool zoomed, bool withLock, std::int64_t nowUs) {
    if (zoomAnimating_) return 0;  // a second toggle inside the animation is ignored
    int result;
    if (zoomed) {
        zoomingIn_ = false;
        zoomedNow_ = false;
        desiredX_ = desiredY_ = -1;
        // Out from the size the area has now, which a corner drag may have changed.
        smallW_ = rect_.width;
        smallH_ = rect_.height;
        result = kUnzoomed;
    } else {
        zoomingIn_ = true;
        zoomedNow_ = true;
        // Zooming in ends at the configured zoom size.
        smallW_ = zoomW_;
        smallH_ = zoomH_;
        result = withLock ? kZoomLocked : kZoomed;
    }
    // A toggle cancels a running pan. The position target is chosen by the next tick.
    zoomAnimating_ = true;
    panAnimating_ = false;
    animationInitialised_ = false;
    // This one-second window drives both the size and the position of the zoom animation.
    startUs_ = nowUs;
    endUs_ = nowUs + kZoomUs;
    return result;
}

ZoomModel::Tick ZoomModel::tick(std::int64_t nowUs, int cursorX, int cursorY, bool zoomed, bool locked) {
    Tick out;
    // The animation's own direction counts, not a flag the frame may set a tick later.
    const bool isZoomed = zoomAnimating_ ? zoomedNow_ : zoomed;
    int cx = cursorX, cy = cursorY;
    // A point given to setDesired replaces the pointer until an animation ends.
    if (desiredX_ != -1) {
        cx = desiredX_;
        cy = desiredY_;
    }
    // Compared with the previous tick's point, so the first tick at a real point counts as a move.
    const bool cursorMoved = cx != cursorX_ || cy != cursorY_;
    cursorX_ = cx;
    cursorY_ = cy;

    if (zoomAnimating_) {
        // f runs from 0 to 1 over the second; zooming in reverses it, so the size shrinks from the
        // screen to the small size. Example: screen width 1920, small 1280, 250 ms into a zoom in:
        // f = 0.75, width = 1280 + 480 = 1760.
        double f = std::min(1.0, static_cast<double>(nowUs - startUs_) / static_cast<double>(endUs_ - startUs_));
        if (zoomingIn_) f = 1.0 - f;
        rect_.width = smallW_ + roundi(f * (W_ - smallW_));
        rect_.height = smallH_ + roundi(f * (H_ - smallH_));
        // The position target is set once per animation. Zooming in, it is the zoom size centred
        // on the point and kept on screen; zooming out, it is the origin.
        if (!animationInitialised_) {
            animationInitialised_ = true;
            if (zoomingIn_) {
                // Example: point (100, 500), zoom 1280x720 on 1920x1080: x = clamp(-540, 0, 640) =
                // 0, y = clamp(140, 0, 360) = 140.
                targetX_ = std::clamp(cx - zoomW_ / 2, 0, W_ - zoomW_);
                targetY_ = std::clamp(cy - zoomH_ / 2, 0, H_ - zoomH_);
            } else {
                targetX_ = targetY_ = 0;
            }
            startX_ = rect_.left;
            startY_ = rect_.top;
        }
    } else if (isZoomed && cursorMoved && !locked) {
        // The area's own size: the zoom size, or what a corner drag made of it, so
        // the pan never pushes a resized area off the screen.
        const int zw = rect_.width, zh = rect_.height;
        // m is a tenth of the width and is used on both axes. A point within m of an edge that can
        // still move sets a target that puts the point m inside that edge. Example: left 0, width
        // 1280 on 1920, m 128, point x 1200 > 1152: target = min(640, 1200 + 128 - 1280) = 48.
        const int m = roundi(zw * 0.1);
        int tx = rect_.left, ty = rect_.top;
        if (rect_.left > 0 && cx < rect_.left + m) tx = std::max(0, cx - m);
        else if (rect_.left < W_ - zw && cx > rect_.left + zw - m) tx = std::min(W_ - zw, cx + m - zw);
        if (rect_.top > 0 && cy < rect_.top + m) ty = std::max(0, cy - m);
        else if (rect_.top < H_ - zh && cy > rect_.top + zh - m) ty = std::min(H_ - zh, cy + m - zh);
        if (tx != rect_.left || ty != rect_.top) {
            const double dx = tx - rect_.left, dy = ty - rect_.top;
            // The pan lasts the straight-line distance at kPanPixelsPerSecond, so the 48-pixel
            // example takes 37500 µs.
            const double distance = std::sqrt(dx * dx + dy * dy);
            panAnimating_ = true;
            startX_ = rect_.left;
            startY_ = rect_.top;
            targetX_ = tx;
            targetY_ = ty;
            // Two ticks back, so the first step already shows.
            startUs_ = nowUs - 2 * kTickUs;
            endUs_ = startUs_ + static_cast<std::int64_t>(distance / kPanPixelsPerSecond * 1e6);
            // Keeps the duration at least 1 µs, so the progress division below never divides by
            // zero.
            if (endUs_ <= startUs_) endUs_ = startUs_ + 1;
        }
    }

    if (zoomAnimating_ || panAnimating_) {
        // g is the progress for the position. A pan started two ticks back already has g above 0
        // on its first tick.
        const double g =
            std::min(1.0, static_cast<double>(nowUs - startUs_) / static_cast<double>(endUs_ - startUs_));
        if (targetX_ != -1) rect_.left = roundi(g * (targetX_ - startX_) + startX_);
        if (targetY_ != -1) rect_.top = roundi(g * (targetY_ - startY_) + startY_);
        out.moved = true;
        // At the end, all animation state clears, including the desired point. The corners are
        // shown or hidden by the final direction.
        if (nowUs >= endUs_ || g >= 1.0) {
            zoomAnimating_ = panAnimating_ = animationInitialised_ = false;
            startX_ = startY_ = targetX_ = targetY_ = -1;
            desiredX_ = desiredY_ = -1;
            if (zoomedNow_) out.showCorners = true;
            else out.hideCorners = true;
        }
    }
    // Outside an animation, zoomedNow_ follows the caller's flag.
    if (!zoomAnimating_) zoomedNow_ = isZoomed;
    return out;
}

void ZoomModel::dragCorner(int corner, int x, int y, bool shift, bool ctrl) {
    ZoomRect r = rect_;
    const int right = r.left + r.width, bottom = r.top + r.height;
    // Corners 0 and 2 are on the left; corners 0 and 1 are on top.
    const bool leftSide = corner == 0 || corner == 2;
    const bool topSide = corner == 0 || corner == 1;
    if (!shift && !ctrl) {
        // With no key, the size is kept and the dragged corner goes to (x, y).
        r.left = leftSide ? x : x - r.width;
        r.top = topSide ? y : y - r.height;
    } else {
        // The opposite corner stays where it is.
        const int fixedX = leftSide ? right : r.left;
        const int fixedY = topSide ? bottom : r.top;
        // The size is the distance from the fixed corner to the dragged point.
        int w = std::abs(fixedX - x), h = std::abs(fixedY - y);
        if (ctrl && zoomW_ > 0 && zoomH_ > 0) {
            // The axis that moved less follows the other.
            const int dw = std::abs(w - r.width), dh = std::abs(h - r.height);
            // Example: zoom 1280x720 and a 1280x720 rectangle dragged to w 1400, h 730: dw 120 >=
            // dh 10, so h = 1400 * 720 / 1280 = 787.5, rounded to 788.
            if (dw >= dh) h = roundi(static_cast<double>(w) * zoomH_ / zoomW_);
            else w = roundi(static_cast<double>(h) * zoomW_ / zoomH_);
        }
        // The minimum and the screen size are applied after the ratio, so they take precedence
        // over it.
        w = std::clamp(w, kMinWidth, W_);
        h = std::clamp(h, kMinHeight, H_);
        r.width = w;
        r.height = h;
        // Left and top are rebuilt from the fixed corner and the new size.
        r.left = leftSide ? fixedX - w : fixedX;
        r.top = topSide ? fixedY - h : fixedY;
    }
    rect_ = r;
    clampIntoScreen();
}

void ZoomModel::clampIntoScreen() {
    // The size is capped first, so the position ranges 0..W_ - width and 0..H_ - height are never
    // empty.
    rect_.width = std::min(rect_.width, W_);
    rect_.height = std::min(rect_.height, H_);
    rect_.left = std::clamp(rect_.left, 0, W_ - rect_.width);
    rect_.top = std::clamp(rect_.top, 0, H_ - rect_.height);
}
