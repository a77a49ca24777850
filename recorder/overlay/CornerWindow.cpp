/*
 * Draws one corner marker as a small frameless window masked to an L, places it from the zoom
 * rectangle, and turns left-button drags into rectangle-corner coordinates for the onDrag
 * callback. The marker does not move itself during a drag; in this code only placeFor moves it.
 */
#include "recorder/overlay/CornerWindow.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QRegion>

#include "common/log/Log.h"

namespace {

// The L of each corner: 4-pixel arms on the outside of the rectangle's edges.
QPolygon shapeOf(int corner) {
    // Each shape fills a 16x16 box: corner 0 keeps the top and left 4-pixel strips, and the others
    // mirror it so the arms point away from the rectangle.
    switch (corner) {
        case 0: return QPolygon({{0, 0}, {16, 0}, {16, 4}, {4, 4}, {4, 16}, {0, 16}});
        case 1: return QPolygon({{0, 0}, {16, 0}, {16, 16}, {12, 16}, {12, 4}, {0, 4}});
        case 2: return QPolygon({{0, 0}, {4, 0}, {4, 12}, {16, 12}, {16, 16}, {0, 16}});
        default: return QPolygon({{12, 0}, {16, 0}, {16, 16}, {0, 16}, {0, 12}, {12, 12}});
    }
}

}  // namespace

CCornerWindow::CCornerWindow(int corner, std::function<void(int, int, int, bool, bool)> onDrag)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus),
      corner_(corner),
      onDrag_(std::move(onDrag)) {
    setObjectName(QString("wndCorner%1").arg(corner));
    setWindowTitle("CornerWindow");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(kSize, kSize);
    // The mask limits painting and clicks to the L, so the empty part of the box lets the mouse
    // through.
    setMask(QRegion(shapeOf(corner)));
    setCursor(Qt::OpenHandCursor);
}

void CCornerWindow::setColor(const QColor& c) {
    color_ = c;
    update();
}

QPoint CCornerWindow::cornerOffset() const {
    // Marker origin to the rectangle's corner: the arms sit 1 pixel outside it.
    switch (corner_) {
        // Corner 0's inner corner is at (4,4), so (5,5) is the rectangle pixel just past both
        // arms.
        case 0: return {5, 5};
        case 1: return {11, 5};
        case 2: return {5, 11};
        default: return {11, 11};
    }
}

void CCornerWindow::placeFor(int left, int top, int width, int height) {
    // Example: rectangle (100,50,640,360) and corner 3 give x 740 and y 410, so the window moves
    // to (729,399).
    const int x = (corner_ == 0 || corner_ == 2) ? left : left + width;
    const int y = (corner_ == 0 || corner_ == 1) ? top : top + height;
    move(QPoint(x, y) - cornerOffset());
}

void CCornerWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), color_);
}

void CCornerWindow::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    dragging_ = true;
    grab_ = e->position().toPoint();
}

void CCornerWindow::mouseMoveEvent(QMouseEvent* e) {
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    // Ctrl shows the diagonal through this corner: corners 0 and 3 lie on the falling diagonal, 1
    // and 2 on the rising one.
    setCursor(shift ? Qt::SizeAllCursor
                    : ctrl ? ((corner_ == 0 || corner_ == 3) ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor)
                           : Qt::OpenHandCursor);
    if (!dragging_) return;
    // Global pointer minus the grab point is where the marker's origin would be; adding the offset
    // turns that into the rectangle corner, the inverse of placeFor.
    const QPoint origin = e->globalPosition().toPoint() - grab_;
    const QPoint c = origin + cornerOffset();
    if (onDrag_) onDrag_(corner_, c.x(), c.y(), shift, ctrl);
}

void CCornerWindow::mouseReleaseEvent(QMouseEvent*) {
    dragging_ = false;
    logLine(5, "***Mouse button up***");
}

void CCornerWindow::leaveEvent(QEvent*) { logLine(5, "***Mouse leave***"); }
