/*
 * Computes the area a picked window gives the zoom, and draws a black four-bar highlight around a
 * window. selectionArea starts from the window's rectangle with left and top floored at 0. Ctrl
 * then replaces the size with the zoom size. With neither key, one side grows to the zoom size's
 * width-to-height ratio, and the growth is centred. Shift leaves the size alone. Right and bottom
 * are then capped at the screen, and changed reports any difference from the input.
 * CHighlightFrame keeps one borderless tool window per edge, which show() places and raises and
 * hide() hides.
 */
#include "recorder/overlay/WindowSelection.h"

#include <algorithm>

SelectionArea selectionArea(int left, int top, int right, int bottom, int screenW, int screenH, int zoomW,
                            int zoomH, bool ctrl, bool shift) {
    SelectionArea a{std::max(0, left), std::max(0, top), right, bottom, false};
    if (ctrl) {
        a.right = a.left + zoomW;
        a.bottom = a.top + zoomH;
        a.changed = true;
    } else if (!shift && zoomW > 0 && zoomH > 0) {
        // Single precision, as the zoom ratio has always been computed.
        const float ratio = static_cast<float>(zoomW) / static_cast<float>(zoomH);
        // h is at least 1, so the ratio below never divides by zero.
        const int w = a.right - a.left, h = std::max(1, a.bottom - a.top);
        // A window wider than the zoom's ratio gets taller, otherwise wider. Example: zoom
        // 1280x720 (ratio about 1.78) and a 1000x400 window (ratio 2.5): newH = 1000 / 1.78 = 562,
        // the top moves up (562 - 400) / 2 = 81, and the bottom sits 562 below it.
        if (ratio < static_cast<float>(w) / static_cast<float>(h)) {
            const int newH = static_cast<int>(static_cast<float>(w) / ratio);
            a.top = std::max(0, a.top - (newH - h) / 2);
            a.bottom = a.top + newH;
            // Growth past the bottom edge is pushed back up, and the new height is kept.
            if (a.bottom > screenH) {
                a.bottom = screenH;
                a.top = screenH - newH;
            }
        } else {
            const int newW = static_cast<int>(static_cast<float>(h) * ratio);
            a.left = std::max(0, a.left - (newW - w) / 2);
            a.right = a.left + newW;
            if (a.right > screenW) {
                a.right = screenW;
                a.left = screenW - newW;
            }
        }
        a.changed = true;
    }
    a.right = std::min(a.right, screenW);
    a.bottom = std::min(a.bottom, screenH);
    // The plain clamps also count. A window partly off the left edge is reported as changed even
    // with Shift.
    a.changed = a.changed || a.left != left || a.top != top || a.right != right || a.bottom != bottom;
    return a;
}

CHighlightFrame::CHighlightFrame() {
    for (auto& b : bars_) {
        // Each bar is its own top-level tool window outside the window manager; pointer input
        // passes through it and it never takes focus.
        b = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                   Qt::X11BypassWindowManagerHint |
                                                   Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
        b->setObjectName("wndHighlight");
        b->setAttribute(Qt::WA_ShowWithoutActivating);
        b->setStyleSheet("background: black;");
        b->setAutoFillBackground(true);
        QPalette p = b->palette();
        p.setColor(QPalette::Window, Qt::black);
        b->setPalette(p);
    }
}

CHighlightFrame::~CHighlightFrame() = default;

void CHighlightFrame::show(const QRect& w) {
    const int k = kWidth;
    // Top, bottom, left and right bars, each kWidth thick and inside the window's rectangle.
    // QRect's right() and bottom() are inclusive, hence the + 1.
    const QRect rects[4] = {QRect(w.left(), w.top(), w.width(), k), QRect(w.left(), w.bottom() - k + 1, w.width(), k),
                            QRect(w.left(), w.top(), k, w.height()), QRect(w.right() - k + 1, w.top(), k, w.height())};
    for (int i = 0; i < 4; ++i) {
        bars_[static_cast<std::size_t>(i)]->setGeometry(rects[i]);
        bars_[static_cast<std::size_t>(i)]->show();
        bars_[static_cast<std::size_t>(i)]->raise();
    }
}

void CHighlightFrame::hide() {
    for (auto& b : bars_) b->hide();
}
