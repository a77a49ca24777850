// The frame's side of the player and the trim view: opening the player window,
// its state and time events, and the trim run from the view to the engine's result.
#include <QMessageBox>
#include <QPushButton>
#include <filesystem>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/folders/WorkPaths.h"
#include "common/log/Log.h"
#include "engine/media/RecordingRecovery.h"
#include "recorder/CMainFrame.h"
#include "recorder/player/CFlashViewer.h"

namespace fs = std::filesystem;

player::CFlashViewer* CMainFrame::playerWindow() const {
    if (editViewer_) return editViewer_.data();
    return playback_.data();
}

player::CFlashViewer* CMainFrame::openViewer(const std::string& path, int length, int width, int height, bool trim,
                                             bool silent) {
    player::CFlashViewer::Options o;
    o.path = path;
    o.width = width;
    o.height = height;
    o.length = length;
    o.trim = trim;
    o.silent = silent;
    o.title = text(110);
    o.trimText = text(305);
    o.loadError = text(351);
    playerState_ = -1;
    playerTime_ = 0;
    playerFirstTime_ = true;
    playerStopped_ = false;
    replayPaused_ = false;
    // The window's events reach the frame only as queued actions, like every other gesture.
    auto* v = new player::CFlashViewer(
        o, [this](int source, int action, int p1, int p2, int p3) { post(source, action, p1, p2, p3); });
    if (!trim && !silent) {
        connect(v, &QDialog::finished, v, &QObject::deleteLater);
    }
    v->load();
    return v;
}

void CMainFrame::destroyEditViewer() {
    if (!editViewer_) return;
    player::CFlashViewer* v = editViewer_.data();
    editViewer_.clear();
    v->detach();
    v->hide();
    v->deleteLater();
}

void CMainFrame::playerState(int state) {
    playerState_ = state;
    log(6, std::string("Flash state changed to: ") + (state == 2 ? "Playing" : state == 3 ? "Stopped" : ""));
    if (state == player::StateCompleted) {
        if (pad_) pad_->playerMessage(CControlPad::PlayerFinished, 0);
        playerStopped_ = true;
        return;
    }
    if (playerStopped_) return;
    // The engine's replay flag: during a voice-over it times the narration against the picture.
    if (state == player::StatePaused) {
        if (connected()) engineCommand(codes::cmd::ReplayPausedResumed, 0);
        replayPaused_ = true;
    } else if (state == player::StatePlaying) {
        if (connected()) engineCommand(codes::cmd::ReplayPausedResumed, 1);
        replayPaused_ = false;
    }
}

void CMainFrame::playerTime(int elapsed, int remaining) {
    playerTime_ = elapsed;
    log(6, "Flash time changed to: " + std::to_string(elapsed));
    if (playerFirstTime_) {
        playerFirstTime_ = false;
        const int total = ((remaining - 1) / 60) * 60 + 60;
        log(6, "Player length rounded to the minute: " + std::to_string(total));
        if (pad_) {
            pad_->playerMessage(CControlPad::PlayerElapsed, elapsed);
            pad_->playerMessage(CControlPad::PlayerRemaining, remaining);
        }
    }
    const int sum = elapsed + remaining;
    const int progress = (elapsed == 0 || sum <= 0) ? 0 : elapsed * 100 / sum;
    if (progress >= progressMax_) {
        progressMax_ = progress;
        if (pad_) pad_->playerMessage(CControlPad::ProgressMaximum, elapsed);
    }
}

bool CMainFrame::confirmEdit() {
    if (!hasCurrentRecording() || discardPending_ || !inWorkFolder(currentRecording_)) return true;
    setManagerState(gui::Busy);
    sendFace(gui::Busy);
    const QString body = text(voiceOverAdded_ ? 87 : 86) + "\n\n" + text(80);
    QMessageBox box(QMessageBox::Question, text(85), body);
    box.setObjectName("dlgConfirmUber");
    // Above the top-most Control Pad, which would otherwise hide its buttons.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    QPushButton* cancel = box.addButton(text(89), QMessageBox::RejectRole);
    cancel->setObjectName("btnCancel");
    QPushButton* save = nullptr;
    QPushButton* ok = nullptr;
    if (voiceOverAdded_) {
        ok = box.addButton(text(88), QMessageBox::AcceptRole);
        ok->setObjectName("btnOK");
    } else {
        save = box.addButton(text(90), QMessageBox::ActionRole);
        save->setObjectName("btn1308");
    }
    box.exec();
    setManagerState(states_.previousState());
    if (save && box.clickedButton() == save) {
        saveAs();
        if (inWorkFolder(currentRecording_)) {
            setState(gui::Captured);
            return false;
        }
        return true;
    }
    if (ok && box.clickedButton() == ok) return true;
    setState(gui::Captured);
    return false;
}

std::string CMainFrame::editTarget(const std::string& picked) const {
    if (!picked.empty()) return picked;
    if (hasCurrentRecording() && !discardPending_) return currentRecording_;
    return recent_.entries().empty() ? std::string() : recent_.entries().front();
}

void CMainFrame::trim(const std::string& picked) {
    // A second press while the first trim opens or runs (or asks its question).
    if (states_.mode() == gui::TrimmingMode || states_.mode() == gui::BusyMode) {
        log(5, "A trim is already under way");
        return;
    }
    if (operationInProgress_ && hasCurrentRecording()) {
        armQuestion(EditFailedQuestion);
        post(2, 33, 0, 0, 0, 0, text(279));
        return;
    }
    // An unsaved recording would be replaced by the trimmed one: offer to save it first.
    if (!confirmEdit()) return;
    // After the question: Save As moved the current recording.
    const std::string path = editTarget(picked);
    if (path.empty()) return;
    setState(gui::Trimming);
    countUsage(18);
    log(5, "Playing file for trimming");
    destroyEditViewer();
    editFile_ = path;
    std::int32_t length = 0, width = 0, height = 0;
    if (!connected() || !client_.videoSize(path, length, width, height) || length < 1 || width < 1 || height < 1) {
        // The engine reports why; the Message's OK returns to Ready.
        armQuestion(EditFailedQuestion);
        return;
    }
    editViewer_ = openViewer(path, length, width, height, true);
}

void CMainFrame::playerCommand(const RecorderCommand& c) {
    destroyEditViewer();
    progressMax_ = 0;
    const std::string path = editFile_;
    if (path.empty()) return;
    if (states_.mode() == gui::VoiceOverMode) {
        voiceOverMerging_ = true;
        engineCommand(codes::cmd::MergeVoiceOver, 0, 0, 0, 0, path);
        setState(gui::Ready);
    } else if (c.p1 == 1) {
        log(5, "Trimming \"" + path + "\" from " + std::to_string(c.p2) + " ms to " + std::to_string(c.p3) + " ms");
        engineCommand(codes::cmd::Trim, c.p2, c.p3, 0, 0, path);
        setState(gui::Ready);
    } else {
        const std::string output = deps_.config.workFilePath();
        std::error_code ec;
        if (fs::is_regular_file(output, ec)) {
            // The result keeps an unsaved voice-over only when it was made from that recording.
            voiceOverAdded_ = voiceOverAdded_ && path == currentRecording_;
            currentRecording_ = output;
            setState(gui::Captured);
        }
        // Only here is the edit finished; a trim tells when the engine is done (97).
        notifyText(text(344));
    }
}

void CMainFrame::trimmedFileReady() {
    setState(gui::Captured);
    notifyText("Trimmed file ready");
    // The engine trims an MP4 into the MP4 work file, whatever format the settings name.
    const std::string output = recordingContainer(editFile_) == "mp4"
                                   ? workpaths::workFile(deps_.config.baseFolder(), false, true)
                                   : deps_.config.workFilePath();
    std::error_code ec;
    if (fs::is_regular_file(output, ec)) {
        // The result keeps an unsaved voice-over only when it was trimmed from that recording.
        voiceOverAdded_ = voiceOverAdded_ && editFile_ == currentRecording_;
        currentRecording_ = output;
    }
    discardPending_ = false;
    engineCommand(codes::cmd::ReloadConfig);
}

void CMainFrame::trimAbort() {
    if (states_.mode() != gui::TrimmingMode) return;
    log(5, "CMainFrame::OnRecorder - trim abort");
    destroyEditViewer();
    // Nothing was trimmed: the recording in hand, saved or not, stays the current one.
    setState(hasCurrentRecording() && !discardPending_ ? gui::Captured : gui::Ready);
}
