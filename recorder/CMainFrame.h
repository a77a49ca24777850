#pragma once
// The recorder's hidden main frame: it owns the tray icon, the Control Pad, the
// connection to the engine and the one dispatcher that every user gesture and
// every engine event goes through. Gestures and events become actions (records
// on the main command queue); the frame executes them one by one on its thread.
#include <QObject>
#include <QShortcut>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/client/CEngineClient.h"
#include "common/queue/CMainCmdQueue.h"
#include "common/queue/msgPairQueue.h"
#include "engine/net/UploadParameters.h"
#include "recorder/CControlPad.h"
#include "recorder/CEventRelay.h"
#include "recorder/CMiniBar.h"
#include "recorder/CSkinner.h"
#include "recorder/CRecentFiles.h"
#include "recorder/CStateMgr.h"
#include "recorder/SoundLevelWatch.h"
#include "recorder/options/COptionPage.h"
#include "recorder/overlay/AnnotationWindow.h"
#include "recorder/overlay/CornerWindow.h"
#include "recorder/overlay/OverlayThread.h"
#include "recorder/overlay/WindowSelection.h"
#include "platform/WindowPicker.h"
#include "recorder/player/CFlashViewer.h"

class CConfig;
class CControlPad;
class CLanguageRes;
class CUploadCompleteDlg;
class QMenu;

class CMainFrame : public QObject {
    Q_OBJECT
public:
    struct Deps {
        CConfig& config;
        CLanguageRes& texts;
        CEngineClient::Options engineOptions;  // empty fields: the usual doors
        std::string languageFolder = {};       // where LumLang.xml is (empty: the data folder)
    };

    explicit CMainFrame(Deps deps, QObject* parent = nullptr);
    ~CMainFrame() override;

    // The creation sequence: tray icon, first state, control bars, command line.
    void create(const QString& commandLine);

    // Queues one action (any thread).
    void post(int source, int action, int p1 = 0, int p2 = 0, int p3 = 0, int p4 = 0, const QString& text = {});
    // A second start handed over its command line.
    void openFromInstance(const QString& commandLine);
    // An orderly exit asked from outside (a signal): stop a recording, then exit.
    void requestExit();

    // The test hook's description of what is on screen (one line of JSON).
    QByteArray faceJson() const;

    CStateMgr& states() { return states_; }
    CControlPad* pad() const { return pad_; }
    const std::string& currentRecording() const { return currentRecording_; }

    // Executes one action now (the dispatcher; also used by the in-process tests).
    void execute(const RecorderCommand& c);
    // A menu, accelerator or pad command by its identifier (32801 Record, ...).
    void command(int id) { menuCommand(id); }
    // The open player window: normal playback, or the trim run's (tests).
    player::CFlashViewer* playerWindow() const;

protected:
    // Dialogs open above the bars (see keepAboveBars).
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The frame is done: the application may quit with this code.
    void finished(int code);

private:
    // dispatcher and flows
    void drain();
    void dispatch(const RecorderCommand& c);
    void startRecording();
    void stopRecording();
    void pauseRecording(int source);
    // The recording ended without a Stop: its zoom and annotation end with it.
    void forgetRecordingFlags();
    void resumeRecording();
    void discard();
    // Questions on the pad's Message face: the answer belongs to the face that
    // asked. Any other face taking the pad's place drops the question, so a later
    // message's OK never acts on it.
    enum Question : int { NoQuestion = 0, DiscardQuestion = 1, EditFailedQuestion = 2, RetryUploadQuestion = 3 };
    // Shows the question now, with OK and Cancel.
    void askQuestion(Question question, const QString& text);
    // The question of the next message shown (one another part sends, e.g. the engine's).
    void armQuestion(Question question);
    // The question the face now on the pad asks, cleared (OK and Cancel take it).
    Question takeQuestion();
    void onMessageOk(Question question);
    void onMessageCancel();
    void onErrorOk();
    void exitCommand();
    // The unsaved-recording question before a new recording or exit.
    enum class Discard { Ok, Cancel, SaveAs };
    Discard confirmDiscard(bool exiting);
    // The current recording exists and is still the work file (not saved elsewhere).
    bool hasUnsavedRecording() const;
    OptionContext optionContext();
    void finishExit();
    void countdownStep(int action);
    void playFile(const std::string& path);
    void playLatest();
    void playRecent(int index);
    void findFile();
    void openFromCommandLine();
    void saveAs();
    // player and trim view (MainFramePlayer.cpp)
    player::CFlashViewer* openViewer(const std::string& path, int length, int width, int height, bool trim,
                                     bool silent = false);
    void destroyEditViewer();
    // The file an edit (trim, voice-over) works on: the one picked in the file
    // pop-up, else the current recording, else the latest of the recent list.
    std::string editTarget(const std::string& picked) const;
    void trim(const std::string& picked);  // action 75
    void playerCommand(const RecorderCommand& c);  // action 60
    void playerState(int state);                   // action 65
    void playerTime(int elapsed, int remaining);   // action 66
    void trimmedFileReady();                       // action 97
    void trimAbort();                              // action 104
    // The unsaved-recording question before an edit: true to go on.
    bool confirmEdit();
    // The configured recording device is still the one at its index.
    bool recordingDeviceOk();
    // voice-over (MainFrameVoiceOver.cpp)
    void voiceOverPrompt(const std::string& picked);  // action 55
    void startVoiceOver();   // action 59
    void pauseVoiceOver();   // action 61
    void resumeVoiceOver();  // action 62
    void pauseReplay();      // action 63
    void resumeReplay();     // action 64
    void voiceOverAbort();   // action 71
    void voiceOverReady();   // action 102
    // The file pop-up of the voice-over (55) or trim (75) kind: a recent FLV or Browse.
    void editFilePopup(int action);
    void logStatus(const RecorderCommand& c);
    void engineStatus(const RecorderCommand& c);
    void connectionError(const QString& text);
    void notAvailable(const char* what);
    // First start without damage tracking switched on: offer it.
    void askAboutMirror();
    // Sharing: the log-on request, the dialogs after the answer, the endings.
    void logonRequest(bool mail);
    void logonAnswered(const std::string& answerPath);
    void logonFailed();
    void resetKioskAccount();
    void shareFinished(int kind, const QString& address);
    void uploadCompleted(const QString& address);
    // An upload the engine's stop or loss cut short is kept, without its secrets, in
    // the work folder, and offered again at the next start.
    std::string uploadRetryPath() const;
    void keepUploadForRetry(const net::UploadParameters& p);
    void forgetUploadRetry();
    void offerUploadRetry();
    // At a clean exit: the work folder keeps an unsaved recording, nothing else.
    void removeScratchFiles();
    void retryUpload();
    void uploadEnded(int action, int detail);
    void keepAboveBars(QWidget* window);
    void errorReport();
    // The help book at a page; a second book is refused while one is open.
    void openHelp(int page);
    QString dataFolder() const;
    // The options sheet (or the first-run wizard while the settings are new):
    // true when accepted and saved.
    bool openOptions();
    // The quick-pick sheet before a recording: true to go on.
    bool quickPicks();
    void optionsAccepted(bool startupBefore, bool desktopBefore, bool wasNew);
    void onEngineClosed();
    // Zoom, pan and annotation.
    void startOverlay();
    void postOverlay(int source, int code, int p1 = 0, int p2 = 0, int p3 = 0, int p4 = 0);
    void zoomStatus(int status);
    void placeCorners(int visibility);
    void annotationOn();
    void annotationOff();
    void freezeForAnnotation();
    // Window selection: action 99 and the pad's button, then the crosshair drag.
    void selectWindowRequested();
    void selectButton();
    void selectionStarted();
    void selectionMoved(QPoint global);
    void selectionReleased(QPoint global, bool shift, bool ctrl);
    void selectionCancelled();
    void selectionEnded();
    // The Selecting window face, on a pad brought up for it when hidden; and away again.
    void showSelectionFace();
    void hideSelectionFace();
    // Finishes the recording the dead engine left cut off, off the frame's thread.
    void recoverCutOffRecording();
    // path: the finished recording; raw: the cut-off file kept aside, left there on an error.
    void recovered(const std::string& path, const std::string& raw, const std::string& error);
    void watchEngine();

    // state changes
    void setState(int state, const QString& text = {});  // engine, manager, pad
    void setManagerState(int state);
    void sendFace(int state, const QString& text = {}, int option = 0, bool redraw = false);
    void setFlag(int flag, bool on);
    void engineCommand(int command, int p1 = 0, int p2 = 0, int p3 = 0, int p4 = 0, const std::string& text = {});
    // Connected to the engine, connecting first when not; userAsked: a person's
    // request, which tries again after a failed attempt.
    bool connected(bool userAsked = false);
    void countUsage(int counter, int amount = 1);

    // control bars and tray
    void showControlBars();  // kind 3
    void ensurePad();
    void barsForRecordingStart();
    void barsAfterRecording();
    // The engine's sound levels while recording: the meters, and the silence warning.
    void soundLevels(int mic, int desktop);
    void togglePad();
    void enterToolMode();
    void destroyMiniBar();
    void onMiniBarControl(int control);
    void onPadControl(int control);
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void onTraySingleClick();
    void menuCommand(int id);
    void buildTrayMenu();
    void setTrayIcon(int kind);
    // The six accelerators (F1, F5 and the four hot keys of the settings).
    void rebuildAccelerators();  // 5 recording, 6/8 idle, 9 playing
    void notifyText(const QString& text);
    void balloon(const QString& text);

    QString text(int n) const;
    bool hasCurrentRecording() const;
    bool inWorkFolder(const std::string& path) const;
    void log(int level, const std::string& line) const;

    Deps deps_;
    CStateMgr states_;
    CMainCmdQueue mainQueue_;
    msgPairQueue overlayQueue_;
    CEngineClient client_;
    CEventRelay relay_;
    CRecentFiles recent_;
    QPointer<CControlPad> pad_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<CMiniBar> miniBar_;
    SoundLevelWatch soundWatch_;
    CSkinner skinner_;
    std::unique_ptr<QMenu> trayMenu_;
    std::vector<std::unique_ptr<QShortcut>> accelerators_;
    std::unique_ptr<QSocketNotifier> engineWatch_;
    std::thread recovery_;
    OverlayShared overlayShared_;
    std::unique_ptr<OverlayThread> overlay_;
    std::unique_ptr<CCornerWindow> corners_[4];
    std::unique_ptr<CAnnotationWindow> annotation_;
    std::unique_ptr<platform::WindowPicker> picker_;
    std::unique_ptr<CHighlightFrame> highlight_;
    std::unique_ptr<CUploadCompleteDlg> uploadDone_;
    // The stored video site account while a kiosk share uses a typed one.
    std::optional<std::pair<std::string, std::string>> kioskAccount_;
    // The job sent again instead of asking for it anew.
    std::optional<net::UploadParameters> retryJob_;
    bool uploadInterrupted_ = false;  // the running job's end said it can be sent again
    std::optional<platform::PickedWindow> highlighted_;
    bool selecting_ = false;
    bool padForSelection_ = false;  // the pad was brought up for the selection only
    bool wasPaused_ = false;
    QTimer clickTimer_;
    QTimer countdownTimer_;
    QTimer exitTimer_;
    int countdownTicks_ = 0;
    QString trayIconKind_ = "idle";

    QString commandLine_;
    std::string currentRecording_;
    bool discardPending_ = false;
    bool exiting_ = false;
    bool exitAfterStop_ = false;
    bool finished_ = false;
    bool operationInProgress_ = false;
    QString exportKind_ = "MP4";  // what the running export makes, for its progress
    bool rescueRunning_ = false;  // the cut-off recording is being finished
    bool countdownRunning_ = false;
    bool padWasVisible_ = false;
    bool padShownBeforePlayback_ = false;
    bool optionsOpen_ = false;
    bool helpOpen_ = false;
    bool mailMode_ = false;
    bool uploadRunning_ = false;
    QString mailTitle_;
    Question pendingQuestion_ = NoQuestion;
    std::uint64_t questionFace_ = 0;  // the pad's face serial that asks it; 0: the next message's
    // The recording's size as the engine sends it (message 83) and takes it
    // back (command 83): height first, then width.
    struct RecordingSize {
        int height = 0;
        int width = 0;
    } recordingSize_;
    int rect_[4] = {0, 0, 0, 0};  // action 84
    int lastStatusAction_ = 0;

    // The player: normal playback's window, and the one window of a trim run.
    QPointer<player::CFlashViewer> playback_;
    QPointer<player::CFlashViewer> editViewer_;
    int playerState_ = -1;
    int playerTime_ = 0;
    int progressMax_ = 0;  // per cent
    bool playerFirstTime_ = true;
    bool playerStopped_ = false;
    bool replayPaused_ = false;
    bool replayPausedByRecorder_ = false;
    bool voiceOverAdded_ = false;
    // The file the trim or voice-over under way edits (its result replaces the current recording).
    std::string editFile_;
    // A merge was asked for (93): its result is a voice-over even though the
    // frame has left the voice-over mode by the time it arrives.
    bool voiceOverMerging_ = false;
};
