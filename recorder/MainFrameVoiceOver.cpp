// The frame's side of the voice-over: from the Edit face's button to the
// engine's merged file. The engine records the narration and merges it; the
// frame starts and stops it, replays the recording silently meanwhile and tells
// the engine when that replay stands still, so that the merge can hold the
// pictures for as long.
#include <QCursor>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <filesystem>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/log/Log.h"
#include "platform/AudioSources.h"
#include "recorder/CControlPad.h"
#include "recorder/CMainFrame.h"
#include "recorder/player/CFlashViewer.h"

namespace fs = std::filesystem;

namespace {

// Permission query of the voice-over recorder (the state manager's X = 12).
constexpr int kMayRecordVoiceOver = 12;

// The recordings the edits take: FLV and MP4.
bool isEditable(const std::string& path) {
    // Only these four spellings pass, so ".Mp4" or a name shorter than four characters is
    // rejected.
    if (path.size() < 4) return false;
    const std::string ext = path.substr(path.size() - 4);
    return ext == ".FLV" || ext == ".flv" || ext == ".MP4" || ext == ".mp4";
}

}  // namespace

// Runs only from the Idle or Edit modes. A busy engine gets message 279, and a refused save
// question stops everything. A missing recording device gets message 345 and then action 22. The
// file is chosen only after confirmEdit, so Save As has already moved the current recording.
void CMainFrame::voiceOverPrompt(const std::string& picked) {
    if (states_.mode() != gui::IdleMode && states_.mode() != gui::EditMode) return;
    if (operationInProgress_) {
        post(2, 33, 0, 0, 0, 0, text(279));
        return;
    }
    // The voice-over's result replaces an unsaved recording: offer to save it first.
    if (!confirmEdit()) return;
    if (!recordingDeviceOk()) {
        post(2, 33, 0, 0, 0, 0, text(345));
        post(2, 22);
        return;
    }
    // After the question: Save As moved the current recording.
    editFile_ = editTarget(picked);
    if (editFile_.empty()) return;
    countUsage(8);
    showControlBars();
    setState(gui::VoiceOver);
}

void CMainFrame::startVoiceOver() {
    // Permission comes from the state manager, so a start in the wrong state does nothing.
    if (!states_.mayDo(kMayRecordVoiceOver)) return;
    std::vector<platform::AudioSource> sources;
    platform::listAudioSources(sources);
    if (sources.empty()) {
        log(2, "CMainFrame::OnAudioRecorder - no recording device");
        post(2, 33, 0, 0, 0, 0, text(345));
        return;
    }
    log(5, "CMainFrame::OnAudioRecorder - audio recorder starting");
    engineCommand(codes::cmd::StartVoiceOver);
    // The player flags are reset before any replay opens, so events left over from an earlier
    // viewer cannot block the new one.
    playerStopped_ = false;
    replayPaused_ = false;
    replayPausedByRecorder_ = false;

    // Overdub playback: the current recording, picture only.
    if (states_.mode() != gui::VoiceOverMode || editFile_.empty()) return;
    log(5, "Playing file for overdub");
    playerState_ = -1;
    playerTime_ = 0;
    // The replay map is cleared before the first pause mark, so the merge sees only this session's
    // stops.
    engineCommand(codes::cmd::ClearReplayMap);
    // The replay stands still until its first picture: narration spoken while the
    // player opens belongs before that picture, and the merge holds it as long.
    engineCommand(codes::cmd::ReplayPausedResumed, 0);
    destroyEditViewer();
    const std::string path = editFile_;
    std::int32_t length = 0, width = 0, height = 0;
    if (!client_.videoSize(path, length, width, height) || length < 1 || width < 1 || height < 1) {
        armQuestion(EditFailedQuestion);
        return;
    }
    // A failure while opening is logged and swallowed. editViewer_ then stays empty, so the pause
    // and resume calls below touch no player.
    try {
        editViewer_ = openViewer(path, length, width, height, false, true);
    } catch (const std::exception& e) {
        log(2, std::string("Unexpected exception in Flash player thread: ") + e.what());
        return;
    }
    // The progress maximum restarts at zero, so playerTime reports this replay's progress from the
    // beginning.
    progressMax_ = 0;
    playerStopped_ = false;
}

void CMainFrame::pauseVoiceOver() {
    log(5, "CMainFrame::OnRecorder - audio recorder pausing");
    engineCommand(codes::cmd::PauseVoiceOver);
    player::CFlashViewer* v = editViewer_.data();
    // Only a replay that is still running is paused. replayPausedByRecorder_ marks that the
    // recorder paused it, so resume will not restart a replay that was paused by other means.
    if (v && v->state() != player::StateCompleted && v->state() != player::StatePaused) {
        v->pause();
        replayPausedByRecorder_ = true;
    }
}

void CMainFrame::resumeVoiceOver() {
    log(5, "CMainFrame::OnRecorder - audio recorder resuming");
    engineCommand(codes::cmd::ResumeVoiceOver);
    player::CFlashViewer* v = editViewer_.data();
    // The flag is cleared in every case, so a later resume cannot replay because of an old pause.
    if (replayPausedByRecorder_ && v && v->state() != player::StateCompleted) v->play();
    replayPausedByRecorder_ = false;
}

void CMainFrame::pauseReplay() {
    // replayPaused_ is also set from the player's own state events, so the engine gets one message
    // per change even when the player reported the pause first.
    if (replayPaused_) return;
    log(6, "Video replay paused.");
    engineCommand(codes::cmd::ReplayPausedResumed, 0);
    replayPaused_ = true;
    if (editViewer_) editViewer_->pause();
}

void CMainFrame::resumeReplay() {
    if (!replayPaused_) return;
    log(6, "Video replay resumed.");
    engineCommand(codes::cmd::ReplayPausedResumed, 1);
    replayPaused_ = false;
    if (editViewer_) editViewer_->play();
}

void CMainFrame::voiceOverAbort() {
    if (states_.mode() != gui::VoiceOverMode) return;
    log(5, "CMainFrame::OnRecorder - dubbing recorder abort");
    destroyEditViewer();
    progressMax_ = 0;
    engineCommand(codes::cmd::StopVoiceOver);
    // discardPending_ keeps editTarget and trimAbort from treating the current recording as still
    // in hand.
    discardPending_ = true;
    setState(gui::Ready);
}

void CMainFrame::voiceOverReady() {
    setState(gui::Captured);
    const std::string output = deps_.config.workFilePath();
    std::error_code ec;
    // The current recording changes only when the engine's work file exists; otherwise the old
    // path stays.
    if (fs::is_regular_file(output, ec)) currentRecording_ = output;
    discardPending_ = false;
    // The merge started from playerCommand, or a state still in VoiceOverMode, counts as an
    // unsaved voice-over for confirmEdit's question.
    if (voiceOverMerging_ || states_.mode() == gui::VoiceOverMode) voiceOverAdded_ = true;
    voiceOverMerging_ = false;
    log(5, "Voice-over file ready");
    notifyText("Voice-over file ready");
}

// Action 55 lists files for the voice-over; any other action lists them for the trim. Object names
// are the base plus the entry's index in the recent list, skipped entries included. For example,
// entry 2 for action 55 gets "mnu32839".
void CMainFrame::editFilePopup(int action) {
    QMenu menu;
    menu.setObjectName(action == 55 ? "mnuVoiceOverFiles" : "mnuTrimFiles");
    QAction* browse = menu.addAction("Browse...");
    browse->setObjectName("mnu57601");
    const int base = action == 55 ? 32837 : 32847;
    const std::string videosFolder = deps_.config.lumfolder;
    const auto& entries = recent_.entries();
    std::vector<std::pair<QAction*, std::string>> picks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& path = entries[i];
        if (!isEditable(path)) continue;
        const QFileInfo info(QString::fromStdString(path));
        QString folder = info.absolutePath();
        // A file in the settings' videos folder shows "[Videos]" in place of the full folder.
        if (!videosFolder.empty() && folder == QFileInfo(QString::fromStdString(videosFolder)).absoluteFilePath())
            folder = "[Videos]";
        QAction* a = menu.addAction(info.fileName() + "     \t  " + folder);
        a->setObjectName(QString("mnu%1").arg(base + static_cast<int>(i)));
        picks.emplace_back(a, path);
    }
    QAction* chosen = menu.exec(QCursor::pos());
    if (!chosen) return;
    std::string path;
    if (chosen == browse) {
        QFileDialog dlg(nullptr, text(604), QString::fromStdString(deps_.config.lumfolder),
                        "Lum files (*.FLV *.flv)");
        dlg.setObjectName("dlgOpen");
        dlg.setWindowFlag(Qt::WindowStaysOnTopHint);
        dlg.setOption(QFileDialog::DontUseNativeDialog);
        dlg.setFileMode(QFileDialog::ExistingFile);
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
        path = dlg.selectedFiles().front().toStdString();
    } else {
        // Each menu action is distinct, so at most one entry matches.
        for (const auto& [a, p] : picks)
            if (a == chosen) path = p;
    }
    if (path.empty()) return;
    std::int32_t length = 0, width = 0, height = 0;
    // The engine must read a positive length and size from the file. Otherwise message 623 names
    // the file and nothing else changes.
    if (!connected() || !client_.videoSize(path, length, width, height) || length < 1 || width < 1 || height < 1) {
        post(2, 33, 0, 0, 0, 0, text(623) + " " + QString::fromStdString(path));
        return;
    }
    recent_.add(path);
    // The same action is posted again, this time with the picked path as its text, so the edit now
    // runs on that file.
    post(5, action, 0, 0, 0, 0, QString::fromStdString(path));
}
