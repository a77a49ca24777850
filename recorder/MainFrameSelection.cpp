// Window selection while recording: the recording pauses, the user drags the
// crosshair onto a window, and the zoom locks onto that window's area.
#include <QCursor>
#include <algorithm>
#include <QGuiApplication>
#include <qguiapplication_platform.h>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/log/Log.h"
#include "recorder/CMainFrame.h"

namespace {

std::string coords(int l, int t, int r, int b) {
    return "left=" + std::to_string(l) + ", top=" + std::to_string(t) + ", right=" + std::to_string(r) +
           ", bottom=" + std::to_string(b);
}

}  // namespace

void CMainFrame::selectWindowRequested() {
    if (states_.mode() != gui::RecordingMode) return;
    if (states_.state() != gui::SelectingWindow) {
        if (states_.state() == gui::Paused) {
            wasPaused_ = true;
        } else {
            engineCommand(codes::cmd::PauseRecording);
            wasPaused_ = false;
        }
        engineCommand(codes::cmd::SetDetailedState, gui::SelectingWindow);
        states_.setState(gui::SelectingWindow);
        showSelectionFace();
    }
    // The drag itself starts on the face's crosshair.
}

void CMainFrame::showSelectionFace() {
    // The crosshair is on the pad's Selecting window face: asked for from the
    // mini bar, the hidden pad comes up for the selection and goes again after it.
    if (!pad_ || !pad_->isVisible()) {
        ensurePad();
        pad_->showPad(true);
        padForSelection_ = true;
    }
    sendFace(gui::SelectingWindow);
    // The recording is paused while the user points: every face says so.
    setTrayIcon(8);
    if (miniBar_) miniBar_->setState(gui::Paused);
}

void CMainFrame::hideSelectionFace() {
    if (!padForSelection_) return;
    padForSelection_ = false;
    if (pad_) pad_->showPad(false);
    if (miniBar_) miniBar_->raise();
}

void CMainFrame::selectButton() {
    if (states_.mode() != gui::RecordingMode) return;
    const bool paused = states_.state() == gui::Paused;
    states_.setState(gui::SelectingWindow);
    wasPaused_ = paused;
    if (!paused) engineCommand(codes::cmd::PauseRecording);
    engineCommand(codes::cmd::SetDetailedState, gui::SelectingWindow);
    if (states_.flag(gui::Zoomed)) post(5, 14);
    showSelectionFace();
}

void CMainFrame::selectionStarted() {
    if (states_.state() != gui::SelectingWindow) return;
    selecting_ = true;
    highlighted_.reset();
    if (!picker_) picker_ = std::make_unique<platform::WindowPicker>();
    if (!highlight_) highlight_ = std::make_unique<CHighlightFrame>();
    QGuiApplication::setOverrideCursor(Qt::CrossCursor);
}

void CMainFrame::selectionMoved(QPoint global) {
    if (!selecting_ || !picker_) return;
    std::vector<unsigned long> ours;
    if (pad_) ours.push_back(static_cast<unsigned long>(pad_->winId()));
    if (miniBar_) ours.push_back(static_cast<unsigned long>(miniBar_->winId()));
    const auto w = picker_->windowAt(global.x(), global.y(), ours);
    if (!w) return;
    if (highlighted_ && highlighted_->id == w->id) return;
    highlighted_ = w;
    highlight_->show(QRect(QPoint(w->left, w->top), QPoint(w->right - 1, w->bottom - 1)));
}

void CMainFrame::selectionEnded() {
    selecting_ = false;
    if (highlight_) highlight_->hide();
    QGuiApplication::restoreOverrideCursor();
    // The highlight must be off the screen before the recording goes on, or the
    // first picture after the resume shows it.
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        platform::WindowPicker::sync(x11->display());
}

void CMainFrame::selectionCancelled() {
    // Given up during the drag or before it: the recording goes on as it was.
    if (states_.state() != gui::SelectingWindow) return;
    if (selecting_) selectionEnded();
    highlighted_.reset();
    hideSelectionFace();
    if (wasPaused_) {
        states_.setState(gui::Recording);
        post(2, 21, gui::Paused);
    } else {
        post(2, 8);
    }
}

void CMainFrame::selectionReleased(QPoint global, bool shift, bool ctrlDown) {
    if (!selecting_) return;
    selectionMoved(global);
    selectionEnded();
    if (!highlighted_) return;  // nothing under the pointer: the user may drag again
    hideSelectionFace();
    const platform::PickedWindow w = *highlighted_;
    highlighted_.reset();
    const bool ctrl = ctrlDown && w.resizable;
    log(5, "Incoming Window coordinates: " + coords(w.left, w.top, w.right, w.bottom));
    const int W = std::max(1, recordingSize_.width), H = std::max(1, recordingSize_.height);
    SelectionArea a = selectionArea(w.left, w.top, w.right, w.bottom, W, H, deps_.config.zoomWidth,
                                    deps_.config.zoomHeight, ctrl, shift);
    if (a.changed) log(5, "Recalculated Window coordinates: " + coords(a.left, a.top, a.right, a.bottom));
    if (ctrl) {
        if (!picker_->moveResize(w, a.left, a.top, a.right, a.bottom)) {
            log(5, "SetWindowPos returned FALSE");
            if (auto now = picker_->area(w.id)) {
                a.left = now->left;
                a.top = now->top;
                a.right = now->right;
                a.bottom = now->bottom;
                log(5, "Re-retrieved Window coordinates: " + coords(a.left, a.top, a.right, a.bottom));
            }
        }
    } else {
        picker_->raise(w.id);
    }
    const int width = a.right - a.left, height = a.bottom - a.top;
    const int x = a.left + width / 2, y = a.top + height / 2;
    QCursor::setPos(x, y);
    postOverlay(2, 100, width, height);
    log(5, "Cursor position calculation: width=" + std::to_string(width) + ", height=" + std::to_string(height) +
               ", x margin=" + std::to_string(width / 2) + ", y margin=" + std::to_string(height / 2) +
               ", x-pos=" + std::to_string(x) + ", y-pos=" + std::to_string(y));
    QCursor::setPos(x, y);
    postOverlay(2, 101, x, y);
    post(2, 15);
    if (wasPaused_) {
        states_.setState(gui::Recording);
        post(2, 21, gui::Paused);
    } else {
        post(2, 8);
    }
    countUsage(ctrl ? 16 : shift ? 17 : 15);
}
