/*
 * Shows a frozen screenshot in a frameless top-most window and paints freehand strokes into that
 * pixmap while the left button drags. Keys and the right button only call back to the owner, which
 * decides what ending or freezing again does.
 */
#include "recorder/overlay/AnnotationWindow.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "common/log/Log.h"

CAnnotationWindow::CAnnotationWindow(QPen pen, std::function<void()> onEnd, std::function<void()> onRefreeze)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint),
      pen_(std::move(pen)),
      onEnd_(std::move(onEnd)),
      onRefreeze_(std::move(onRefreeze)) {
    setObjectName("wndAnnotation");
    setWindowTitle("OverlayWindow");
    setCursor(Qt::CrossCursor);
    // The pixmap covers the whole window, so Qt need not clear the background before painting.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CAnnotationWindow::showFrozen(const QPixmap& screen) {
    picture_ = screen;
    // The window size is in device-independent pixels: a 3840x2160 grab at ratio 2 gives a
    // 1920x1080 window.
    setGeometry(0, 0, static_cast<int>(screen.width() / screen.devicePixelRatio()),
                static_cast<int>(screen.height() / screen.devicePixelRatio()));
    show();
    raise();
    activateWindow();  // Esc and Enter reach it
    update();
}

void CAnnotationWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, picture_);
}

void CAnnotationWindow::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) last_ = e->position().toPoint();
    else if (e->button() == Qt::RightButton && onRefreeze_) onRefreeze_();
}

void CAnnotationWindow::mouseDoubleClickEvent(QMouseEvent* e) {
    // Qt sends a double-click in place of the second press, so without this the next stroke would
    // join the last point of the previous one.
    if (e->button() == Qt::LeftButton) last_ = e->position().toPoint();
}

void CAnnotationWindow::mouseMoveEvent(QMouseEvent* e) {
    if (!(e->buttons() & Qt::LeftButton)) return;
    const QPoint now = e->position().toPoint();
    {
        // Strokes go into picture_ itself, so every later repaint keeps them.
        QPainter p(&picture_);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(pen_);
        p.drawLine(now, last_);
    }
    const int w = pen_.width() + 2;
    // Only the stroke's box is repainted, grown by the pen width plus 2: pen 3 from (10,10) to
    // (20,15) repaints (5,5)-(25,20).
    update(QRect(now, last_).normalized().adjusted(-w, -w, w, w));
    last_ = now;
}

void CAnnotationWindow::keyPressEvent(QKeyEvent* e) {
    if ((e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && onEnd_) onEnd_();
}

void CAnnotationWindow::leaveEvent(QEvent*) { logLine(5, "***Mouse leave***"); }
