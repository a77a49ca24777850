// The frame's side of zoom, pan and annotation: it starts the overlay thread,
// turns its reports into engine commands and flags, places the corner markers
// and freezes the screen for annotation.
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/log/Log.h"
#include "recorder/CMainFrame.h"

namespace {

// Settings keep colours as 0xRRGGBB.
QColor rgb(int v) { return QColor((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }
// The annotation pen's colour is kept the other way round (0xBBGGRR).
QColor bgr(int v) { return QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF); }

}  // namespace

// The engine's recording size and the overlay's screen both come from the primary screen's
// geometry, or 1024x768 when no screen is known. rect_ is a copy of the zoom rectangle that the
// overlay thread's shared state holds, read once the thread object exists. Each of the four corner
// windows reports its drags back to the overlay queue.
void CMainFrame::startOverlay() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect g = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
    // The engine's recording size is the screen's: the zoom rectangle lives in it.
    recordingSize_.height = g.height();
    recordingSize_.width = g.width();
    overlay_ = std::make_unique<OverlayThread>(overlayQueue_, overlayShared_, CEngineClient::posterFor(mainQueue_),
                                               g.width(), g.height(), deps_.config.zoomWidth,
                                               deps_.config.zoomHeight);
    const ZoomRect r = overlayShared_.rect();
    rect_[0] = r.left;
    rect_[1] = r.top;
    rect_[2] = r.width;
    rect_[3] = r.height;
    for (int i = 0; i < 4; ++i) {
        corners_[i] = std::make_unique<CCornerWindow>(i, [this](int corner, int x, int y, bool shift, bool ctrl) {
            // Modifier bits: Shift is 1 and Ctrl is 2, so a drag with both held sends 3.
            postOverlay(2, OverlayThread::kDragCorner, corner, x, y, (shift ? 1 : 0) | (ctrl ? 2 : 0));
        });
        corners_[i]->setColor(rgb(deps_.config.zoomColor));
    }
    overlay_->start();
}

// Queues the code for the overlay thread with an empty text and returns without waiting for it to
// be handled.
void CMainFrame::postOverlay(int source, int code, int p1, int p2, int p3, int p4) {
    overlayQueue_.push(source, code, p1, p2, p3, p4, {});
}

// Status 10 means zoomed and 11 means zoomed and locked; any other value clears both flags. The
// overlay thread reads the same two facts from the shared state, and the corners switch between
// the lock colour and the zoom colour.
void CMainFrame::zoomStatus(int status) {
    const bool zoomed = status == 10 || status == 11;
    const bool locked = status == 11;
    engineCommand(codes::cmd::StatusEcho, status);
    setFlag(gui::Zoomed, zoomed);
    setFlag(gui::ZoomLocked, locked);
    overlayShared_.zoomed = zoomed;
    overlayShared_.locked = locked;
    for (auto& c : corners_)
        if (c) c->setColor(rgb(locked ? deps_.config.zoomLockColor : deps_.config.zoomColor));
    // During a countdown the pad keeps its countdown face, so it is not repainted.
    if (pad_ && !pad_->countingDown()) sendFace(states_.state(), {}, 0, true);
}

// kCornersHide hides every corner. Any other value moves the corners onto the rectangle, but only
// kCornersShow with the Zoomed flag set shows them. Other values leave their visibility as it was.
void CMainFrame::placeCorners(int visibility) {
    const ZoomRect r = overlayShared_.rect();
    rect_[0] = r.left;
    rect_[1] = r.top;
    rect_[2] = r.width;
    rect_[3] = r.height;
    for (auto& c : corners_) {
        if (!c) continue;
        if (visibility == OverlayThread::kCornersHide) {
            c->hide();
            continue;
        }
        c->placeFor(r.left, r.top, r.width, r.height);
        if (visibility == OverlayThread::kCornersShow && states_.flag(gui::Zoomed)) c->show();
    }
}

void CMainFrame::annotationOn() {
    if (states_.flag(gui::AnnotationOn)) return;
    setFlag(gui::AnnotationOn, true);
    if (pad_ && pad_->isVisible()) sendFace(gui::Annotating);
    // The delay is 300 ms when an annotation window already exists, because it is still on screen,
    // and 100 ms the first time.
    countUsage(11);
    // Let the pad repaint first, so that the frozen picture shows it as it is now.
    QTimer::singleShot(annotation_ ? 300 : 100, this, [this] { freezeForAnnotation(); });
}

void CMainFrame::freezeForAnnotation() {
    // The flag is checked again because annotation may have been switched off while the timer
    // waited.
    if (!states_.flag(gui::AnnotationOn)) return;
    bool cornersShown = false;
    // Corners and the annotation window are hidden so that the screen grab holds only what lies
    // beneath them.
    for (auto& c : corners_)
        if (c && c->isVisible()) {
            cornersShown = true;
            c->hide();
        }
    if (annotation_) annotation_->hide();
    QScreen* screen = QGuiApplication::primaryScreen();
    // With no screen the corners stay hidden and nothing is frozen.
    if (!screen) return;
    const QPixmap picture = screen->grabWindow(0);
    if (!annotation_) {
        QPen pen(bgr(deps_.config.annotationColor));
        // A width of zero or less in the settings still draws a 1-pixel line.
        pen.setWidth(std::max(1, deps_.config.annotationWidth));
        pen.setCapStyle(Qt::RoundCap);
        annotation_ = std::make_unique<CAnnotationWindow>(
            pen, [this] { post(2, 50); },
            [this] { QTimer::singleShot(300, this, [this] { freezeForAnnotation(); }); });
    }
    annotation_->showFrozen(picture);
    // Corners that were visible before the grab come back above the frozen picture.
    if (cornersShown)
        for (auto& c : corners_)
            if (c) {
                c->show();
                c->raise();
            }
}

void CMainFrame::annotationOff() {
    if (!states_.flag(gui::AnnotationOn)) return;
    setFlag(gui::AnnotationOn, false);
    // The window is destroyed, so the next annotationOn builds a new pen from the current
    // settings.
    annotation_.reset();
    sendFace(states_.state(), {}, 0, true);
}
