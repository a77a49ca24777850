// The frame's dispatcher and the flows behind its central actions.
#include <chrono>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/folders/WorkPaths.h"
#include "common/folders/WorkRecovery.h"
#include "engine/media/RecordingRecovery.h"
#include "common/log/Log.h"
#include "platform/AudioSources.h"
#include "recorder/options/CBasicOptionPage.h"
#include "platform/Text.h"
#include "recorder/CControlPad.h"
#include "recorder/CHelpWizard.h"
#include "recorder/CMainFrame.h"
#include "recorder/GifChoiceDialog.h"
#include "recorder/Texts.h"

namespace fs = std::filesystem;

namespace {

// Action codes the dispatcher knows by name.
enum Act : int {
    ActStart = 5, ActStop = 6, ActPause = 7, ActResume = 8, ActShowBars = 12, ActDiscard = 20,
    ActSetState = 21, ActAbnormalEnd = 23, ActStatus = 24, ActLog = 27, ActMessage = 33,
    ActCountdown = 76, ActCountdownEnd = 79, ActOpenCommandLine = 98, ActConnectError = 106,
};
// The overlay's command for the cursor's place (-1, -1: none).
constexpr int OverlayCursorAt = 101;

std::string utf8(const std::u16string& s) { return platform::utf16ToUtf8(s); }

// An empty path is never a file. The error-code overload makes filesystem errors read as "no file"
// instead of throwing.
bool fileExists(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

}  // namespace

void CMainFrame::execute(const RecorderCommand& c) { dispatch(c); }

// Each action number runs one handler. Any exception from a handler is caught and logged, so one
// failing command never leaves the dispatcher.
void CMainFrame::dispatch(const RecorderCommand& c) {
    // The text is converted once for the handlers that take a QString; others convert c.text to
    // UTF-8 themselves.
    const QString t = QString::fromStdU16String(c.text);
    try {
        switch (c.action) {
            case 3: logonAnswered(utf8(c.text)); break;
            case 4: logonFailed(); break;
            case ActStart: startRecording(); break;
            case ActStop: stopRecording(); break;
            case ActPause: pauseRecording(c.source); break;
            case ActResume: resumeRecording(); break;
            case 11: menuCommand(32811); break;
            case ActShowBars: showControlBars(); break;
            case 13:
                if (pad_) pad_->showPad(false);
                break;
            case 14:
                // While recording, or while zoom is locked, the overlay gets 14 and usage 9 is
                // counted; otherwise it gets 15 and usage 10.
                if (states_.mode() == gui::RecordingMode || states_.flag(gui::ZoomLocked)) {
                    postOverlay(2, 14);
                    countUsage(9);
                } else {
                    postOverlay(2, 15);
                    countUsage(10);
                }
                break;
            case 15:
                postOverlay(2, 15);
                countUsage(10);
                break;
            case 49:
                if (states_.mode() == gui::RecordingMode) annotationOn();
                break;
            case 50: annotationOff(); break;  // Escape from the keyboard hook also lands here
            case 16:
            case 17: playLatest(); break;
            case 18:
                if (states_.mode() == gui::RecordingMode) {
                    exitAfterStop_ = true;
                    stopRecording();
                    // The timer is a fallback. Status 6 stops it and queues finishExit once the
                    // engine has closed the file.
                    exitTimer_.start(15000);  // the encoder closes a file in well under this
                } else {
                    // Not recording: nothing to wait for, so exit at once.
                    finishExit();
                }
                break;
            case 19:
                // Saving is only possible in idle mode, so a save request during a recording or
                // playback is ignored.
                if (states_.mode() == gui::IdleMode) {
                    log(5, "Saving file");
                    saveAs();
                    log(5, "Done saving file");
                }
                break;
            case ActDiscard: discard(); break;
            case ActSetState: setState(c.p1, t); break;
            // Action 37 keeps the current state and only changes the face's text.
            case 37: setState(states_.state(), t); break;
            case 22: openOptions(); break;
            case ActAbnormalEnd:
                // The engine is gone: counting must not start a new one under the Error face.
                if (client_.isConnected()) countUsage(14);
                showControlBars();
                // A recording in hand (an upload's, or the cut-off one already rescued)
                // stays in hand: Record must ask before replacing it.
                states_.setState(hasCurrentRecording() && !discardPending_ ? gui::Captured : gui::Ready);
                sendFace(gui::Error, t.isEmpty() ? QString("Abnormal exit from recorder") : t);
                if (tray_) tray_->setToolTip("Lumora");
                setTrayIcon(6);
                break;
            case ActStatus: engineStatus(c); break;
            case 25: break;
            case 26:
                log(4, "An update to version " + utf8(c.text) + " is ready to be installed");
                break;
            // The log level is taken from p1 only within 1 to 7; anything else is logged at level
            // 2.
            case ActLog: log(c.p1 >= 1 && c.p1 <= 7 ? c.p1 : 2, utf8(c.text)); break;
            case 32: openHelp(c.p1); break;
            case ActMessage:
                showControlBars();
                sendFace(gui::Message, t, c.p1);
                break;
            case 34: balloon(t); break;
            case 36: notifyText(t); break;
            case 38: logonRequest(false); break;
            case 56: logonRequest(true); break;
            case 41: shareFinished(c.p1, t); break;
            case 42:
            case 43:
            case 44:
                // All three upload outcomes clear both busy flags before uploadEnded. 42 also
                // announces completion, and 44 shows the error face.
                operationInProgress_ = false;
                uploadRunning_ = false;
                uploadEnded(c.action, c.p1);
                if (c.action == 42) {
                    notifyText(text(352));
                    uploadCompleted(t);
                }
                if (c.action == 44) {
                    showControlBars();
                    sendFace(gui::Error, t);
                }
                break;
            case 52:
                skinner_.start(c.p1);
                // The pad draws itself again so that the new sheet's look shows at once.
                if (pad_) pad_->redrawFace();
                break;
            case 110:
                break;
            case 53: engineCommand(codes::cmd::ReloadConfig); break;
            case 54: deps_.config.load(); break;
            case 55: voiceOverPrompt(utf8(c.text)); break;
            case 59: startVoiceOver(); break;
            case 61: pauseVoiceOver(); break;
            case 62: resumeVoiceOver(); break;
            case 63: pauseReplay(); break;
            case 64: resumeReplay(); break;
            case 71: voiceOverAbort(); break;
            case 102: voiceOverReady(); break;
            case 60: playerCommand(c); break;
            case 65: playerState(c.p1); break;
            case 66: playerTime(c.p1, c.p2); break;
            case 75: trim(utf8(c.text)); break;
            case 97: trimmedFileReady(); break;
            case 104: trimAbort(); break;
            case 57:
                if (pad_) pad_->setStatus(t);
                break;
            case 58:
                // A run of 58s sets the general status text once; lastStatusAction_ is updated
                // after the switch, so the first 58 after a 57 replaces that status.
                if (lastStatusAction_ != 58 && pad_) pad_->setStatus(text(300));
                break;
            case 67:
                // The pad's close box: the mini bar takes over while recording.
                if (states_.mode() == gui::RecordingMode) enterToolMode();
                destroyEditViewer();
                progressMax_ = 0;
                break;
            case 68:
                if (pad_) pad_->playerMessage(CControlPad::PlayerTime, c.p1);
                break;
            case 69:
                if (pad_) pad_->playerMessage(CControlPad::PlayerElapsed, c.p1);
                break;
            case 72: break;
            case 73:
                if (connected()) {
                    engineCommand(codes::cmd::SetDetailedState, gui::Edit);
                    setManagerState(gui::Edit);
                    sendFace(gui::Edit);
                }
                break;
            case 74: {
                // Ready when there is no recording file or it is about to be discarded; otherwise
                // Captured.
                const int s = (!hasCurrentRecording() || discardPending_) ? gui::Ready : gui::Captured;
                setState(s);
                break;
            }
            case ActCountdown:
            case 77:
            case 78:
            case ActCountdownEnd: countdownStep(c.action); break;
            case 80:
                if (pad_) pad_->setFace(CControlPad::faceWord(states_.state(), 0, true));
                break;
            case 83:
                // p1 carries the height and p2 the width, the order SetRecordingSize is sent in.
                recordingSize_.height = c.p1;
                recordingSize_.width = c.p2;
                break;
            case 84:
                // The rectangle is only stored here; action 85 places the corners and sends it to
                // the engine, and startRecording sends it when zoomed.
                rect_[0] = c.p1;
                rect_[1] = c.p2;
                rect_[2] = c.p3;
                rect_[3] = c.p4;
                break;
            case 85:
                placeCorners(c.p1);
                if (client_.isConnected()) engineCommand(codes::cmd::SetCaptureRect, rect_[0], rect_[1], rect_[2], rect_[3]);
                break;
            // A pass-through: p4 names the engine command, p1 to p3 are its arguments and the text
            // goes with it.
            case 86: engineCommand(c.p4, c.p1, c.p2, c.p3, 0, utf8(c.text)); break;
            case 88: log(5, "Got video Size (m)"); break;
            case 89: {
                const int s = (hasCurrentRecording() && !discardPending_) ? gui::Captured : gui::Ready;
                setTrayIcon(6);
                setState(s);
                // The pad comes back only if playFile hid it; the flag is then cleared for the
                // next playback.
                if (padShownBeforePlayback_ && pad_) pad_->showPad(true);
                padShownBeforePlayback_ = false;
                break;
            }
            case 90: break;
            case 116:  // MP4 export progress
                if (pad_) pad_->setStatus(QString("%1 %2%").arg(exportKind_).arg(c.p1));
                break;
            case 117:  // MP4 export done
                operationInProgress_ = false;
                recent_.add(utf8(c.text));
                notifyText(t);
                break;
            case 118:  // MP4 export failed or cancelled
                operationInProgress_ = false;
                if (pad_) pad_->setStatus({});
                // A nonzero p1 ends the export without a message; zero shows the engine's text.
                if (!c.p1) post(2, ActMessage, 0, 0, 0, 0, t);
                break;
            case codes::msg::SoundLevel: soundLevels(c.p1, c.p2); break;
            case 95: break;
            case ActOpenCommandLine: openFromCommandLine(); break;
            case 99: selectWindowRequested(); break;
            case 103: wasPaused_ = c.p1 != 0; break;
            case ActConnectError: connectionError(t); break;
            case 111:
                // Dropped frames are logged when p1 exceeds p2, unless the config turns that off;
                // the engine reloads its config either way.
                if (!deps_.config.noDropPrompt && c.p1 > c.p2)
                    log(5, "Frames dropped: " + std::to_string(c.p2) + " of " + std::to_string(c.p1));
                engineCommand(codes::cmd::ReloadConfig);
                break;
            case 113:
                deps_.config.newFile = true;
                // A new config file whose options the user declines ends the program.
                if (!openOptions()) {
                    client_.disconnect();
                    log(5, "Exiting from Lumora 0");
                    finishExit();
                }
                break;
            default:
                log(2, "CMainFrame::OnRecorderCommand - Invalid action (action=" + std::to_string(c.action) + ")");
                break;
        }
        // Only the two status actions, 57 and 58, are remembered, for the check at action 58.
        if (c.action >= 57 && c.action <= 58) lastStatusAction_ = c.action;
    } catch (const std::exception& e) {
        log(2, std::string("Error in Recorder Command: ") + e.what());
    } catch (...) {
        log(2, "Unknown error in Recorder Command Handler");
    }
}

// ---- state -----------------------------------------------------------------

void CMainFrame::setManagerState(int state) { states_.setState(state); }

// The pad always gets the face. A question armed with no face yet binds to the first Message face
// actually shown, and any other face drops it. The mini bar only follows the three recording
// faces.
void CMainFrame::sendFace(int state, const QString& t, int option, bool redraw) {
    if (pad_) pad_->setFace(CControlPad::faceWord(state, option, redraw), t);
    if (pendingQuestion_ != NoQuestion && questionFace_ == 0) {
        // A question waiting for its message: this one, or none when another face comes first.
        if (state == gui::Message && pad_ && pad_->shownFace() == gui::Message) questionFace_ = pad_->faceSerial();
        else pendingQuestion_ = NoQuestion;
    }
    if (miniBar_ && (state == gui::Recording || state == gui::Paused || state == gui::Annotating))
        miniBar_->setState(state);
}

void CMainFrame::setState(int state, const QString& t) {
    // Message, Error and Annotating are the pad's alone.
    if (state != gui::Message && state != gui::Error && state != gui::Annotating) {
        engineCommand(codes::cmd::SetDetailedState, state);
        states_.setState(state);
    }
    sendFace(state, t);
}

void CMainFrame::setFlag(int flag, bool on) {
    states_.setFlag(flag, on);
    // The flag is mirrored to the engine as 0 or 1 after the manager's copy changes.
    engineCommand(codes::cmd::SetFlag, flag, on ? 1 : 0);
}

bool CMainFrame::hasCurrentRecording() const { return fileExists(currentRecording_); }

bool CMainFrame::inWorkFolder(const std::string& path) const {
    const std::string folder = deps_.config.workFolder();
    // A prefix test on the path. An unset work folder matches nothing, so nothing outside it is
    // ever deleted as a work file.
    return !folder.empty() && path.rfind(folder, 0) == 0;
}

// ---- recording ---------------------------------------------------------------

bool CMainFrame::recordingDeviceOk() {
    // An empty name: the user never chose one, so any device will do.
    if (!deps_.config.recordAudio || deps_.config.recordingDeviceName.empty()) return true;
    // The desktop's sound alone needs no microphone.
    if (deps_.config.soundSource == "desktop") return true;
    log(5, "Looking for device: \"" + deps_.config.recordingDeviceName + "\"");
    // The list as the Basic page shows it: its entry text is what the page stored.
    const auto sources = CBasicOptionPage::devices();
    for (const auto& s : sources) log(5, "Audio device: \"" + s.entry.toStdString() + "\"");
    // The stored index must point at an entry whose text, cut to kMaxDeviceName, equals the stored
    // name. The device count must also match, so a name found at the right index still fails when
    // a device was added or removed.
    const int index = deps_.config.recordingDeviceIndex;
    bool ok = index >= 0 && index < static_cast<int>(sources.size()) &&
              sources[static_cast<std::size_t>(index)].entry.left(CBasicOptionPage::kMaxDeviceName).toStdString() ==
                  deps_.config.recordingDeviceName;
    if (static_cast<int>(sources.size()) != deps_.config.recordingDeviceCount) {
        log(5, "Device count mismatch: " + std::to_string(deps_.config.recordingDeviceCount) + "<>" +
                   std::to_string(sources.size()));
        ok = false;
    }
    return ok;
}

void CMainFrame::startRecording() {
    if (rescueRunning_) {
        // The cut-off recording is being finished into the work folder: a new
        // recording now would take its place.
        post(2, ActMessage, 0, 0, 0, 0, text(279));
        return;
    }
    if (!connected(true)) return;
    // Record does nothing outside idle mode; the recording's own controls handle Recording and
    // Playing.
    if (states_.mode() != gui::IdleMode) return;
    const int state = states_.state();
    // An upload or export working on the captured recording blocks a new recording.
    if (operationInProgress_ && state == gui::Captured) {
        post(2, ActMessage, 0, 0, 0, 0, text(279));
        return;
    }
    if (!discardPending_ && state == gui::Captured && hasUnsavedRecording()) {
        // The unsaved recording would be overwritten: ask first.
        sendFace(gui::Busy);
        const Discard answer = confirmDiscard(false);
        sendFace(states_.state());
        if (answer == Discard::SaveAs) {
            // Save As runs through the dispatcher (action 19), and the recording does not start;
            // the user presses Record again afterwards.
            post(2, 19);
            return;
        }
        if (answer != Discard::Ok) return;
    }
    if (!recordingDeviceOk()) {
        // The message is posted first, then the options (action 22) open so that a device can be
        // chosen.
        post(2, ActMessage, 0, 0, 0, 0, text(345));
        post(2, 22);
        return;
    }
    // Cancelling the quick picks cancels the recording.
    if (deps_.config.useQuickPicks && !quickPicks()) return;

    log(3, "CMainFrame::OnRecorder - recorder starting");
    discardPending_ = false;
    // The sound watch starts fresh, so each silence warning is said once per recording.
    soundWatch_.begin();
    // The manager enters Recording before the engine is told, so Stop, Pause and Discard already
    // work during a countdown.
    setManagerState(gui::Recording);
    barsForRecordingStart();
    // The countdown shows on the pad; with the pad hidden nobody would see it, and
    // a recording paused for it would stay paused under a recording face: record at once.
    const bool countdown = deps_.config.countdown && pad_ && pad_->isVisible();
    if (!countdown) {
        setTrayIcon(5);
        sendFace(gui::Recording);
    }
    engineCommand(codes::cmd::SetRecordingSize, recordingSize_.height, recordingSize_.width);
    // 1 starts the engine paused. The countdown or the start-paused setting then drives the pause,
    // and the countdown's end resumes.
    engineCommand(codes::cmd::StartRecording, (countdown || deps_.config.startPaused) ? 1 : 0);
    if (countdown) post(2, ActCountdown);
    else if (deps_.config.startPaused) post(2, ActPause);
    // The echoed status tells the overlay the zoom state: 11 locked, 10 zoomed, 12 neither, the
    // range engineStatus hands to zoomStatus. The capture rectangle is only sent when zoomed.
    if (states_.flag(gui::ZoomLocked)) {
        engineCommand(codes::cmd::StatusEcho, 11);
        engineCommand(codes::cmd::SetCaptureRect, rect_[0], rect_[1], rect_[2], rect_[3]);
    } else if (states_.flag(gui::Zoomed)) {
        engineCommand(codes::cmd::StatusEcho, 10);
        engineCommand(codes::cmd::SetCaptureRect, rect_[0], rect_[1], rect_[2], rect_[3]);
    } else {
        engineCommand(codes::cmd::StatusEcho, 12);
    }
}

void CMainFrame::soundLevels(int mic, int desktop) {
    if (states_.mode() != gui::RecordingMode) {
        // The sound test of the options or the wizard.
        CBasicOptionPage::showLevels(mic, desktop);
        return;
    }
    // Milliseconds on the steady clock, so a change of the wall clock cannot shorten or stretch a
    // silence.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    const int found = soundWatch_.update(mic, desktop, now);
    // Text numbers by source index. Bit i of found marks source i as having just become silent.
    const int texts[SoundLevelWatch::kSources] = {1052, 1053};
    for (int i = 0; i < SoundLevelWatch::kSources; ++i) {
        const auto source = static_cast<SoundLevelWatch::Source>(i);
        if (!soundWatch_.warned(source)) continue;
        // Shown while the source stays silent; said once a recording.
        const QString warning = soundWatch_.silent(source) ? text(texts[i]) : QString();
        // Logged only on the update that found the silence; the warning text itself stays for as
        // long as the source is silent.
        if (found & (1 << i)) log(3, "Sound warning: " + text(texts[i]).toStdString());
        if (pad_) pad_->setSoundWarning(i, warning);
        if (miniBar_) miniBar_->setSoundWarning(i, warning);
    }
    if (pad_) pad_->setSoundLevels(mic, desktop);
    if (miniBar_) miniBar_->setSoundLevels(mic, desktop);
}

void CMainFrame::countdownStep(int action) {
    switch (action) {
        case ActCountdown:
            // The engine is paused first, so the countdown's seconds are not recorded;
            // ActCountdownEnd resumes it.
            post(2, ActPause);
            countdownRunning_ = true;
            if (pad_) pad_->countdown(3);
            log(5, "Starting countdown timer");
            countdownTicks_ = 0;
            // Steps 77, 78 and 79 show 2, 1 and 0.
            countdownTimer_.start(1500);  // three steps: the recording starts 4.5 s after the click
            break;
        // Steps still queued when the countdown was ended early (Stop, Discard) do nothing.
        case 77:
            if (countdownRunning_ && pad_) pad_->countdown(2);
            break;
        case 78:
            if (countdownRunning_ && pad_) pad_->countdown(1);
            break;
        case ActCountdownEnd:
            // Stop or Discard cleared countdownRunning_, so a late end step neither changes the
            // face nor resumes.
            if (!countdownRunning_) break;
            if (pad_) pad_->countdown(0);
            // Record mode "mini" hides the pad; "tool" hands over to the mini bar.
            if (deps_.config.recordMode == "mini" && pad_) pad_->showPad(false);
            if (deps_.config.recordMode == "tool") enterToolMode();
            // startRecording skipped the Recording face when a countdown ran, so it is set here.
            if (pad_) {
                setTrayIcon(5);
                sendFace(gui::Recording);
            }
            countdownRunning_ = false;
            // The face then changes to Recording when the engine reports status 4, which is
            // accepted now that countdownRunning_ is false.
            post(2, ActResume);
            break;
    }
}

void CMainFrame::stopRecording() {
    if (states_.mode() != gui::RecordingMode) return;
    log(5, "CMainFrame::OnRecorder - recorder stopping");
    if (countdownRunning_) {
        countdownTimer_.stop();
        countdownRunning_ = false;
        if (pad_) pad_->countdown(0);
    }
    if (pad_) pad_->setStatus({});
    // A window selection in progress is ended and its crosshair face hidden before the engine
    // stops.
    if (states_.state() == gui::SelectingWindow) {
        if (selecting_) selectionEnded();
        highlighted_.reset();
        hideSelectionFace();
    }
    engineCommand(codes::cmd::StopRecording);
    // Annotation ends before the zoom flags are cleared.
    annotationOff();
    if (states_.flag(gui::Zoomed)) {
        postOverlay(2, 29);
        // Cleared through setFlag, so the engine hears about it, unlike in forgetRecordingFlags.
        setFlag(gui::Zoomed, false);
        setFlag(gui::ZoomLocked, false);
        overlayShared_.zoomed = false;
        overlayShared_.locked = false;
    }
    postOverlay(2, 53);
    // -1, -1 tells the overlay there is no cursor place any more.
    postOverlay(2, 101, -1, -1);
    setTrayIcon(6);
    // Ready for now. Status 6 with frames moves this to Captured once the engine has finished the
    // file.
    setState(gui::Ready);
    barsAfterRecording();
}

void CMainFrame::forgetRecordingFlags() {
    // Only the frame's side: the engine's recording is over, and a lost engine
    // must not be called back for it.
    if (states_.flag(gui::AnnotationOn)) {
        states_.setFlag(gui::AnnotationOn, false);
        annotation_.reset();
    }
    if (states_.flag(gui::Zoomed) || states_.flag(gui::ZoomLocked)) {
        // The manager's flags are changed directly, with no engine command, because the engine's
        // recording is already over.
        postOverlay(2, codes::msg::RecordingStopping);
        states_.setFlag(gui::Zoomed, false);
        states_.setFlag(gui::ZoomLocked, false);
        overlayShared_.zoomed = false;
        overlayShared_.locked = false;
        postOverlay(2, codes::msg::ZoomSizeChanged);
        postOverlay(2, OverlayCursorAt, -1, -1);
    }
    // The mini bar reads the cleared flags again.
    if (miniBar_) miniBar_->refresh();
}

void CMainFrame::pauseRecording(int source) {
    (void)source;
    if (states_.mode() != gui::RecordingMode) return;
    log(5, "CMainFrame::OnRecorder - recorder pausing");
    engineCommand(codes::cmd::PauseRecording);
    setTrayIcon(8);
    engineCommand(codes::cmd::SetDetailedState, gui::Paused);
    // While a window is being selected, the manager keeps SelectingWindow and the pad keeps its
    // face; only the engine and the mini bar show Paused.
    if (states_.state() != gui::SelectingWindow) {
        states_.setState(gui::Paused);
        sendFace(gui::Paused);
    }
    if (miniBar_) miniBar_->setState(gui::Paused);
}

void CMainFrame::resumeRecording() {
    log(5, "CMainFrame::OnRecorder - recorder resuming");
    if (states_.state() == gui::SelectingWindow) {
        // Resumed from elsewhere (the tray, the mini bar) while the crosshair waited.
        if (selecting_) selectionEnded();
        highlighted_.reset();
        hideSelectionFace();
        // Ending the selection leaves the recording Paused, so the check below lets the resume
        // through.
        states_.setState(gui::Paused);
    }
    // Resume only acts from Paused; in Recording or any other state it is ignored.
    if (states_.state() != gui::Paused) return;
    engineCommand(codes::cmd::ResumeRecording);
    // The face follows when the engine reports the encoder running again.
}

void CMainFrame::engineStatus(const RecorderCommand& c) {
    const int status = c.p1;
    // Source 11 is the overlay. Its statuses 10 to 12 are zoom changes, and anything else is a
    // failure text to log.
    if (c.source == 11) {
        // The overlay's reports: zoom changes, or its own start failing (not the engine's error).
        if (status >= 10 && status <= 12) zoomStatus(status);
        else log(2, utf8(c.text));
        return;
    }
    // Every engine status is echoed back while connected.
    if (client_.isConnected()) engineCommand(codes::cmd::StatusEcho, status);
    static const char* const names[] = {
        "CMainFrame - recorder started", "CMainFrame - recorder stopped", "CMainFrame - recorder error",
        "CMainFrame - recorder paused", "CMainFrame - encoder resumed", "CMainFrame - encoder started",
        "CMainFrame - encoder stopped", "CMainFrame - encoder error", "CMainFrame - encoder paused"};
    // Statuses 0 to 8 index the name table.
    if (status >= 0 && status <= 8) log(5, names[status]);
    else if (status == 15) log(5, "CMainFrame - audio encoder started");
    else if (status == 16) log(5, "CMainFrame - audio encoder stopped");

    switch (status) {
        case 4:  // encoder resumed: the engine's answer to resume
            // Status 4 is ignored during a countdown; the Recording face comes from the
            // countdown's end instead.
            if (states_.state() == gui::Paused && !countdownRunning_) {
                setTrayIcon(5);
                states_.setState(gui::Recording);
                sendFace(gui::Recording);
            }
            break;
        case 2:
        case 7:
            // An engine or encoder error shows the error face only when it carries a text.
            if (!c.text.empty()) {
                showControlBars();
                sendFace(gui::Error, QString::fromStdU16String(c.text));
            }
            if (status == 7) [[fallthrough]];
            else break;
        // Reached for status 6, and for encoder error 7 after its face.
        case 6: {
            // The engine finished the file (also when it ended the recording itself).
            const bool withFrames = status == 6 && c.p2 == 4;
            const std::string work = deps_.config.workFilePath();
            // After a normal Stop, stopRecording has already left RecordingMode, so this branch is
            // for an end the engine chose itself.
            if (states_.mode() == gui::RecordingMode) {
                // The engine ended the recording itself (a full disk, a lost screen).
                countdownTimer_.stop();
                countdownRunning_ = false;
                if (pad_) pad_->countdown(0);
                forgetRecordingFlags();
                setTrayIcon(6);
                states_.setState(gui::Ready);
                barsAfterRecording();
            }
            // A discarded recording's file is removed only if it lies in the work folder, and it
            // stops being current either way.
            if (discardPending_) {
                std::error_code ec;
                if (inWorkFolder(work) && fs::remove(work, ec)) log(5, "Discarded the recording");
                if (currentRecording_ == work) currentRecording_.clear();
            } else if (withFrames && fileExists(work)) {
                currentRecording_ = work;
                voiceOverAdded_ = false;
                // Captured only replaces Ready, so a face set since the stop, such as a question,
                // stays.
                if (states_.state() == gui::Ready) setState(gui::Captured);
            }
            if (exitAfterStop_) {
                exitAfterStop_ = false;
                exitTimer_.stop();
                // Queued, so finishExit runs after this handler has returned.
                QMetaObject::invokeMethod(this, [this] { finishExit(); }, Qt::QueuedConnection);
            }
            break;
        }
        default: break;
    }
}

// ---- discard, message answers ---------------------------------------------------

void CMainFrame::discard() {
    if (!connected()) return;
    const bool recording = states_.mode() == gui::RecordingMode;
    // Discard acts on a running recording or on a captured one, nothing else.
    if (!recording && states_.state() != gui::Captured) return;
    if (operationInProgress_ && states_.state() == gui::Captured) {
        post(2, ActMessage, 0, 0, 0, 0, text(279));
        return;
    }
    if (recording && countdownRunning_) {
        // The countdown holds the pad's face: end it so that the question shows.
        // The recording stays paused until the answer.
        countdownTimer_.stop();
        countdownRunning_ = false;
        if (pad_) pad_->countdown(0);
    }
    // The recording is paused while the question waits, and stays paused if the user declines.
    if (recording && states_.state() != gui::Paused) {
        log(5, "CMainFrame::OnRecorder - recorder pausing for possible discard");
        pauseRecording(2);
    }
    // The question counts only if its Message face is actually on the pad.
    askQuestion(DiscardQuestion, text(624));
}

void CMainFrame::askQuestion(Question question, const QString& t) {
    showControlBars();
    // Cleared first, so that sendFace neither binds nor drops an earlier question against this
    // face.
    pendingQuestion_ = NoQuestion;
    sendFace(gui::Message, t, 1);
    if (pad_ && pad_->shownFace() == gui::Message) {
        pendingQuestion_ = question;
        // The face serial identifies this one Message face; takeQuestion compares it later.
        questionFace_ = pad_->faceSerial();
    } else {
        log(5, "CMainFrame - the question could not be shown; nothing is asked");
    }
}

void CMainFrame::armQuestion(Question question) {
    // A face serial of 0 leaves the question waiting for the next Message face in sendFace.
    pendingQuestion_ = question;
    questionFace_ = 0;
}

CMainFrame::Question CMainFrame::takeQuestion() {
    const Question q = pendingQuestion_;
    // The question counts only while its own face is still shown. Armed on serial 7 with the pad
    // now at serial 8, the answer is NoQuestion.
    const bool onScreen = pad_ && questionFace_ != 0 && pad_->shownFace() == gui::Message &&
                          pad_->faceSerial() == questionFace_;
    pendingQuestion_ = NoQuestion;
    questionFace_ = 0;
    return onScreen ? q : NoQuestion;
}

void CMainFrame::onMessageOk(Question question) {
    if (question == DiscardQuestion) {
        const bool recording = states_.mode() == gui::RecordingMode;
        // Set before stopping, so that status 6 deletes the work file instead of making it
        // current.
        discardPending_ = true;
        if (recording) stopRecording();
        countUsage(4);
        if (!recording) {
            std::error_code ec;
            // Not recording: there is no status 6 to come, so the captured file is removed here if
            // it lies in the work folder.
            if (inWorkFolder(currentRecording_) && fs::remove(currentRecording_, ec)) log(5, "Discarded the recording");
            currentRecording_.clear();
        }
        voiceOverAdded_ = false;
        setState(gui::Ready);
        if (tray_) tray_->setToolTip("Lumora");
    } else if (question == RetryUploadQuestion) {
        sendFace(states_.state(), {}, 0, true);
        retryUpload();
    } else if (question == EditFailedQuestion) {
        // An edit that could not start: back to Ready.
        setState(gui::Ready);
    } else {
        sendFace(states_.state(), {}, 0, true);
    }
}

void CMainFrame::onMessageCancel() {
    // Declined: the cut-off upload is not offered again.
    if (takeQuestion() == RetryUploadQuestion) forgetUploadRetry();
    sendFace(states_.state(), {}, 0, true);
}

void CMainFrame::onErrorOk() {
    if (pad_) pad_->setStatus({});
    setState(hasCurrentRecording() && !discardPending_ ? gui::Captured : gui::Ready);
}

// ---- menu and pad commands --------------------------------------------------------

void CMainFrame::menuCommand(int id) {
    const int mode = states_.mode();
    // Ten recent-file slots: 32793 plays entry 3.
    if (id >= 32790 && id <= 32799) {
        playRecent(id - 32790);
        return;
    }
    switch (id) {
        case 32801:
            // Nothing starts, pauses or resumes from the menu while the countdown runs.
            if (countdownRunning_) return;
            if (mode != gui::RecordingMode) post(6, ActStart);
            else if (deps_.config.disableHotKeys) post(6, states_.state() == gui::Paused ? ActResume : ActPause);
            break;
        case 32802: post(6, ActPause); break;
        case 32833: post(6, ActResume); break;
        case 32785: post(6, 14); break;
        case 32829: post(6, 15); break;
        case 32834:
            if (mode == gui::RecordingMode) post(6, 49);
            break;
        case 32807:
            if (!countdownRunning_ && mode == gui::RecordingMode && deps_.config.disableHotKeys) post(6, 15);
            break;
        case 32835:
            if (deps_.config.disableHotKeys && mode == gui::RecordingMode && !states_.flag(gui::AnnotationOn))
                post(6, 49);
            break;
        case 32808: post(6, ActStop); break;
        case 32803: post(6, ActDiscard); break;
        case 32809: post(6, 16); break;
        case 57601: findFile(); break;
        case 32805: saveAs(); break;
        case 32780:
        case 32820:
            if (mode != gui::RecordingMode) post(6, 38);
            break;
        case 32828: post(6, 56); break;
        case 32811:
            // Without a pad the control bars are shown; with one, the pad is toggled.
            if (!pad_) showControlBars();
            else togglePad();
            break;
        case 32786: post(6, 22); break;
        case 32816:
        case 57670: openHelp(CHelpWizard::pageForState(states_.state())); break;
        case 57664:
            QMessageBox::about(nullptr, text(613),
                               QString("Lumora ") + QString::fromStdString(client_.versionReply().empty()
                                                                               ? std::string("2.5")
                                                                               : client_.versionReply()));
            break;
        case 57665: exitCommand(); break;
        case 1050: {
            // The question is the one on the face clicked, whatever shows 500 ms later.
            const Question question = takeQuestion();
            // The question is taken now and answered 500 ms later.
            QTimer::singleShot(500, this, [this, question] { onMessageOk(question); });
            break;
        }
            break;
        case 1066: onMessageCancel(); break;
        case 1053: onErrorOk(); break;
        case 1051: errorReport(); break;
        default: log(5, "Menu command " + std::to_string(id) + " has no action yet"); break;
    }
}

// ---- exit -----------------------------------------------------------------------

CMainFrame::Discard CMainFrame::confirmDiscard(bool exiting) {
    // Busy during the modal box. Since Busy is never stored as previous, previousState()
    // afterwards is the state from before the box.
    setManagerState(gui::Busy);
    QMessageBox box(QMessageBox::Question, text(82), text(exiting ? 78 : 79) + "\n\n" + text(80) + " " + text(81));
    box.setObjectName("dlg235");
    // Above the top-most Control Pad, which would otherwise hide its buttons.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    QPushButton* ok = box.addButton(text(88), QMessageBox::AcceptRole);
    ok->setObjectName("btnOK");
    box.addButton(text(89), QMessageBox::RejectRole)->setObjectName("btnCancel");
    QPushButton* save = box.addButton(text(90), QMessageBox::ActionRole);
    save->setObjectName("btn1072");
    box.exec();
    setManagerState(states_.previousState());
    if (box.clickedButton() == ok) return Discard::Ok;
    if (box.clickedButton() == save) return Discard::SaveAs;
    // Closing the box any other way counts as Cancel.
    return Discard::Cancel;
}

// Only a recording inside the work folder counts as unsaved; a file already saved elsewhere never
// triggers the question.
bool CMainFrame::hasUnsavedRecording() const { return hasCurrentRecording() && inWorkFolder(currentRecording_); }

void CMainFrame::exitCommand() {
    // An export, upload or rescue in progress refuses the exit with a message.
    if (operationInProgress_ || rescueRunning_) {
        post(2, ActMessage, 0, 0, 0, 0, text(296));
        return;
    }
    if (states_.mode() == gui::RecordingMode) {
        // Exit from a recording ends it first; the engine must finish the file.
        post(2, 18);
        return;
    }
    if (states_.state() == gui::Captured && !discardPending_ && hasUnsavedRecording()) {
        const Discard answer = confirmDiscard(true);
        if (answer == Discard::Ok) {
            // finishExit removes the discarded work file.
            discardPending_ = true;
            countUsage(4);
        } else if (answer == Discard::SaveAs) {
            // The exit goes on after Save As, whether or not the user saved.
            saveAs();
        } else {
            // Cancel puts the Captured face back and the program stays.
            setState(gui::Captured);
            return;
        }
    }
    finishExit();
}

void CMainFrame::requestExit() {
    // A dialog's own loop would hold the exit until somebody answers it.
    for (int nested = 0; nested < 8; ++nested) {  // dialogs open one over another, never deeper
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d) break;
        // Rejecting closes the top dialog, and the loop then finds the one below it; it stops when
        // none is left or after eight.
        d->reject();
    }
    post(2, 18);
}

void CMainFrame::removeScratchFiles() {
    // What only lived for one job: service answers, the trim's segment, a narration
    // never merged, parameter files no engine read. An unsaved recording and an
    // upload to offer again stay.
    const std::string base = deps_.config.baseFolder();
    std::vector<std::string> files{workpaths::logonResponseFile(base), workpaths::youtubeLogonResponseFile(base),
                                   workpaths::statsResponseFile(base), workpaths::trimTempFile(base),
                                   workpaths::voiceOverFile(base)};
    const std::string folder = deps_.config.workFolder();
    for (const char* name : {"ULResponse.XML", "EIResponse.XML"}) files.push_back(workpaths::join(folder, name));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        // Matches "UP", digits, ".xml". "UP123.xml" has size 9, and its first non-digit from index
        // 2 is at 5 = 9 - 4. "UP.xml" is too short and "UPa1.xml" fails the digit test.
        if (name.size() > 6 && name.rfind("UP", 0) == 0 && name.substr(name.size() - 4) == ".xml" &&
            name.find_first_not_of("0123456789", 2) == name.size() - 4)
            files.push_back(e.path().string());
    }
    for (const auto& f : files) {
        // The current recording is never removed, even when it has one of these names.
        if (f == currentRecording_) continue;
        fs::remove(f, ec);
    }
}

void CMainFrame::finishExit() {
    // Both status 6 and the engine's loss can reach this; only the first call does the work.
    if (finished_) return;
    if (discardPending_ && inWorkFolder(currentRecording_)) {
        std::error_code ec;
        fs::remove(currentRecording_, ec);
        currentRecording_.clear();
    }
    log(5, "Exiting from Lumora");
    removeScratchFiles();
    // The pad's place is written into the config before it is saved.
    if (pad_) {
        deps_.config.wbxpos = std::to_string(pad_->geometry().x());
        deps_.config.wbypos = std::to_string(pad_->geometry().y());
    }
    deps_.config.save();
    exiting_ = true;
    if (tray_) tray_->hide();
    log(5, "Exiting from Lumora II");
    finished_ = true;
    emit finished(1);
}

// ---- engine connection ------------------------------------------------------------

void CMainFrame::onEngineClosed() {
    // The watch on the engine is dropped first, whether or not the program is exiting.
    engineWatch_.reset();
    // During exit the engine closing is expected, and nothing is reported.
    if (exiting_) return;
    const bool recording = states_.mode() == gui::RecordingMode;
    log(2, "Lost the connection to the Lumora Server");
    client_.disconnect();
    if (recording) {
        countdownTimer_.stop();
        countdownRunning_ = false;
        if (pad_) pad_->countdown(0);
        // The work file was being overwritten by the recording that died: what
        // was current there before is gone, the rescue decides what is kept.
        if (currentRecording_ == deps_.config.workFilePath()) currentRecording_.clear();
        if (states_.state() == gui::SelectingWindow) {
            if (selecting_) selectionEnded();
            highlighted_.reset();
            hideSelectionFace();
        }
        forgetRecordingFlags();
        // Posted, so the Error face and the state change run through the dispatcher after this
        // handler returns.
        post(14, ActAbnormalEnd);
        recoverCutOffRecording();
    } else if (operationInProgress_ || uploadRunning_) {
        // The upload or export died with the engine: nothing will ever end it.
        log(2, "The operation in progress ended with the engine");
        operationInProgress_ = false;
        uploadRunning_ = false;
        resetKioskAccount();
        if (pad_) pad_->setStatus({});
        post(14, ActAbnormalEnd, 0, 0, 0, 0, "Abnormal exit from recorder\n\n" + text(637));
    }
    // An exit waiting for status 6 would wait forever now, so it finishes here.
    if (exitAfterStop_) {
        exitAfterStop_ = false;
        exitTimer_.stop();
        finishExit();
    }
}

void CMainFrame::recoverCutOffRecording() {
    // One rescue at a time: a finished or running earlier thread is joined before a new one
    // starts.
    if (recovery_.joinable()) recovery_.join();
    const std::string folder = deps_.config.workFolder();
    const std::string work = deps_.config.workFilePath();
    rescueRunning_ = true;
    // The folders are copied in, so the worker reads no frame state. Its result goes back to the
    // GUI thread through a queued call.
    recovery_ = std::thread([this, folder, work] {
        std::string result, raw, error;
        try {
            // The engine is gone, so its marker names a file nobody writes any more.
            if (auto kept = workrecovery::rescueDeadRecording(folder)) {
                raw = kept->path;
                std::error_code ec;
                // An existing work file is not overwritten; the rescue gets the raw file's name
                // with ".recovered" added.
                const std::string target = fs::exists(work, ec) ? kept->path + ".recovered" : work;
                recoverRecording(kept->path, target);
                // The raw file is removed only after recoverRecording returns; if it throws, the
                // raw file stays and its path is reported.
                fs::remove(kept->path, ec);
                result = target;
            }
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        QMetaObject::invokeMethod(
            this, [this, result, raw, error] { recovered(result, raw, error); }, Qt::QueuedConnection);
    });
}

void CMainFrame::recovered(const std::string& path, const std::string& raw, const std::string& error) {
    rescueRunning_ = false;
    if (!error.empty()) {
        log(2, "The cut-off recording could not be finished: " + error);
        // The raw file stays in the work folder; only the user can finish it now.
        if (!raw.empty()) post(2, ActMessage, 0, 0, 0, 0, text(636) + " " + QString::fromStdString(raw));
        return;
    }
    // No error and no path: there was nothing to rescue.
    if (path.empty()) return;
    log(3, "Recovered the cut-off recording: " + path);
    currentRecording_ = path;
    discardPending_ = false;
    voiceOverAdded_ = false;
    // The rescued recording is an unsaved one like any other: Captured, so that
    // Record, Discard and Exit ask before it goes.
    if (states_.mode() != gui::IdleMode) return;
    const bool errorShown = pad_ && pad_->shownFace() == gui::Error;
    if (errorShown) {
        // The error face says where the recording went; its OK leads to Captured.
        states_.setState(gui::Captured);
        sendFace(gui::Error, "Abnormal exit from recorder\n\n" + text(629) + " " + QString::fromStdString(path), 0,
                 true);
    } else if (pad_ && pad_->shownFace() == gui::Message) {
        // A Message face on screen stays; only the manager moves to Captured.
        states_.setState(gui::Captured);
    } else {
        setState(gui::Captured);
    }
    if (tray_) tray_->setToolTip("Lumora");
}

void CMainFrame::connectionError(const QString& t) {
    showControlBars();
    sendFace(gui::Message, t);
    balloon("Error");
    // The manager is set without a face change, since the pad keeps the Message face.
    states_.setState(hasCurrentRecording() && !discardPending_ ? gui::Captured : gui::Ready);
    QMessageBox box(QMessageBox::Warning, "Lumora",
                    text(626) + "\n\n" + t + "\n" + QString::fromStdString(client_.adviceText()));
    box.setObjectName("dlgConnectError");
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    QPushButton* retry = box.addButton(text(627), QMessageBox::AcceptRole);
    retry->setObjectName("btnRetry");
    QPushButton* quit = box.addButton(text(614), QMessageBox::RejectRole);
    quit->setObjectName("btnExit");
    box.exec();
    // Exit goes through action 18, the same path as any exit.
    if (box.clickedButton() == quit) {
        post(2, 18);
        return;
    }
    // Try again: a fresh attempt, then as the Message face's OK. A failed
    // attempt says so again (the error comes back as action 106).
    if (!client_.ensureConnected()) return;
    watchEngine();
    // After a successful retry, the pending question is answered as if the Message face's OK had
    // been pressed.
    onMessageOk(takeQuestion());
}

// ---- playing, opening, saving ---------------------------------------------------------

void CMainFrame::playFile(const std::string& path) {
    // With the alternate encoding, paths ending in "avi" go to the system's opener. Otherwise ext
    // is empty and nothing is handed out.
    const std::string ext = deps_.config.alternateEncoding ? "avi" : "";
    if (path.size() >= 3 && !ext.empty() && path.compare(path.size() - 3, 3, ext) == 0) {
        QProcess::startDetached("xdg-open", {QString::fromStdString(path)});
        return;
    }
    // Playback in the program's own viewer happens only in idle mode.
    if (states_.mode() != gui::IdleMode) return;
    std::int32_t length = 0, width = 0, height = 0;
    if (!connected() || !client_.videoSize(path, length, width, height)) return;
    // A zero or negative length, width or height means the file is unreadable, and a message names
    // it.
    if (length <= 0 || width <= 0 || height <= 0) {
        post(2, ActMessage, 0, 0, 0, 0, text(623) + " " + QString::fromStdString(path));
        return;
    }
    log(5, "Playing file");
    setTrayIcon(9);
    // Remembered so that action 89 shows the pad again only if it was shown.
    padShownBeforePlayback_ = pad_ && pad_->isVisible();
    if (padShownBeforePlayback_) pad_->showPad(false);
    setState(gui::Playing);
    countUsage(7);
    // The window sends action 89 when it closes.
    try {
        playback_ = openViewer(path, length, width, height, false);
    } catch (const std::exception& e) {
        log(2, std::string("Unexpected exception in Flash player thread: ") + e.what());
        // On failure, 89 is posted so that the state returns as if the viewer had closed.
        post(8, 89);
    }
}

void CMainFrame::playLatest() {
    // Latest only means the captured recording; it plays only while Captured and while its file
    // exists.
    if (states_.state() == gui::Captured && hasCurrentRecording()) playFile(currentRecording_);
}

void CMainFrame::playRecent(int index) {
    const auto& e = recent_.entries();
    // An index outside the list is ignored.
    if (index < 0 || index >= static_cast<int>(e.size())) return;
    const std::string path = e[static_cast<std::size_t>(index)];
    if (!fileExists(path)) {
        post(2, ActMessage, 0, 0, 0, 0, "Error: file not found!");
        return;
    }
    // Playing a recent file moves it to the top of the list.
    recent_.add(path);
    playFile(path);
}

void CMainFrame::findFile() {
    const QString filter = deps_.config.alternateEncoding ? "Avi files (*.AVI *.avi);;All Files (*)"
                                                          : "Lum files (*.FLV *.flv);;All Files (*)";
    QFileDialog dlg(nullptr, text(604), QString::fromStdString(deps_.config.lumfolder), filter);
    dlg.setObjectName("dlgOpen");
    dlg.setWindowFlag(Qt::WindowStaysOnTopHint);
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setFileMode(QFileDialog::ExistingFile);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    const std::string path = dlg.selectedFiles().front().toStdString();
    recent_.add(path);
    playFile(path);
}

void CMainFrame::openFromCommandLine() {
    if (states_.mode() == gui::PlayingMode) {
        log(2, "Already playing another video file");
        return;
    }
    QString line = commandLine_;
    const QFileInfo info(line);
    // The canonical path is used, so the recent list and the log hold one form of each file.
    if (info.exists()) line = info.canonicalFilePath();
    const std::string path = line.toStdString();
    log(5, "Opening file from command line: \"" + path + "\"");
    if (fileExists(path)) {
        recent_.add(path);
        playFile(path);
    } else if (line.contains(".FLV") || line.contains(".flv")) {
        post(2, ActMessage, 0, 0, 0, 0, text(623) + " " + line);
    } else {
        log(5, "Unable to find file");
    }
}

void CMainFrame::saveAs() {
    if (!hasCurrentRecording()) return;
    const bool avi = deps_.config.alternateEncoding;
    // MP4 beside the recording's own format: what today's sites and phones play.
    const QString mp4Filter = "MP4 (H.264 + AAC) (*.mp4 *.MP4)";
    const QString gifFilter = "GIF (*.gif *.GIF)";
    const QString filter = (avi ? "Avi files (*.AVI *.avi);;" : "Lum files (*.FLV *.flv);;") + mp4Filter + ";;" +
                           gifFilter + ";;All Files (*)";
    QString chosen;
    bool mp4 = false, gif = false;
    // The dialog reopens for as long as the user refuses to replace an existing file.
    for (;;) {
        QFileDialog dlg(nullptr, text(605), QString::fromStdString(deps_.config.lumfolder), filter);
        dlg.setObjectName("dlgSaveAs");
        dlg.setWindowFlag(Qt::WindowStaysOnTopHint);
        dlg.setOption(QFileDialog::DontUseNativeDialog);
        // We ask about replacing ourselves, in the program's language.
        dlg.setOption(QFileDialog::DontConfirmOverwrite);
        dlg.setAcceptMode(QFileDialog::AcceptSave);
        dlg.setDefaultSuffix(avi ? "avi" : "flv");
        // The default suffix follows the filter: MP4 gives "mp4", GIF gives "gif", and any other
        // filter the recording's own type.
        connect(&dlg, &QFileDialog::filterSelected, &dlg, [&dlg, mp4Filter, gifFilter, avi](const QString& f) {
            dlg.setDefaultSuffix(f == mp4Filter ? "mp4" : f == gifFilter ? "gif" : avi ? "avi" : "flv");
        });
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
        chosen = dlg.selectedFiles().front();
        // An MP4 recording saved as MP4 is a plain copy.
        mp4 = chosen.endsWith(".mp4", Qt::CaseInsensitive) &&
              !QString::fromStdString(currentRecording_).endsWith(".mp4", Qt::CaseInsensitive);
        gif = chosen.endsWith(".gif", Qt::CaseInsensitive);
        // A new name needs no question.
        if (!QFileInfo::exists(chosen)) break;
        QMessageBox box(QMessageBox::Question, "Lumora", text(622) + "\n\n", QMessageBox::Yes | QMessageBox::No);
        box.setObjectName("dlgReplace");
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        if (box.exec() == QMessageBox::Yes) break;
    }
    const std::string target = chosen.toStdString();
    // Saving the recording onto itself does nothing.
    if (target == currentRecording_) return;
    if (gif) {
        GifChoiceDialog choice([this](int n) { return text(n); });
        if (choice.exec() != QDialog::Accepted) return;
        // The same job and progress as the MP4 export; P2 and P3 carry the choice.
        operationInProgress_ = true;
        exportKind_ = "GIF";
        // Progress then arrives as action 116 under exportKind_, and the end as 117 or 118.
        notifyText("GIF 0%");
        // The width and rate go as P2 and P3; source and target travel in one text, joined by a
        // line break.
        engineCommand(codes::cmd::ExportMp4, 1, choice.maxWidth(), choice.frameRate(), 0,
                      currentRecording_ + "\n" + target);
        return;
    }
    if (mp4) {
        // The engine re-encodes it as a job; it replaces an existing file only once the new one is whole.
        operationInProgress_ = true;
        exportKind_ = "MP4";
        notifyText("MP4 0%");
        engineCommand(codes::cmd::ExportMp4, 1, 0, 0, 0, currentRecording_ + "\n" + target);
        return;
    }
    // Copy beside the target, then rename: a failure never leaves half a file
    // under the chosen name, and the recording stays where it was.
    const std::string temp = target + ".part";
    std::error_code ec;
    // A ".part" left from an earlier attempt is overwritten.
    fs::copy_file(currentRecording_, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temp, target, ec);
    if (ec) {
        // The partial copy is removed; the reused error code only matters for the message that
        // follows.
        fs::remove(temp, ec);
        log(2, "Save As failed: " + target);
        post(2, ActMessage, 0, 0, 0, 0, text(605) + " " + chosen);
        return;
    }
    const auto size = fs::file_size(target, ec);
    // A work-folder recording is moved out by the save; one already elsewhere stays as it was, and
    // the new copy becomes current.
    if (inWorkFolder(currentRecording_)) fs::remove(currentRecording_, ec);
    currentRecording_ = target;
    discardPending_ = false;
    voiceOverAdded_ = false;  // saved with it
    recent_.add(target);
    countUsage(6);
    // Usage 2 gets the size capped to the int range, so a 3 GB file counts as 2147483647.
    countUsage(2, static_cast<int>(std::min<std::uintmax_t>(size, 0x7fffffff)));
}
