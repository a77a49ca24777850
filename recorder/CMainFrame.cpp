/*
 * Coordinates the recorder's windows with the engine. Commands from the bars, the tray, shortcuts
 * and engine messages are all posted as RecorderCommand records onto mainQueue_, whose push
 * callback queues drain on the frame's thread; drain hands each record to dispatch. client_ holds
 * the engine connection, and relay_ forwards inbound engine messages into the same queue.
 * engineCommand and connected bring the connection up on demand, and watchEngine reacts when it
 * closes. create, called after construction, installs the event filter, may run the first-start
 * wizard and starts the relay, overlay and tray. The Control Pad and the mini bar are made lazily
 * and swapped as recordings start and end, and faceJson reports the visible state as JSON.
 */
#include "recorder/CMainFrame.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QWindow>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QStyleHints>
#include <filesystem>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/folders/CSpecialFolders.h"
#include "common/folders/WorkPaths.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "recorder/CControlPad.h"
#include "recorder/KeySetting.h"
#include "recorder/share/ShareDialogs.h"
#include "recorder/Texts.h"
#include "recorder/options/CMirrorInstall.h"
#include "platform/DamageMirror.h"
#include "platform/ScreenCastPortal.h"
#include "platform/NoCapture.h"
#include <QMessageBox>

namespace {

// The bars stay out of recordings: the engine's screen sources paint over the
// windows carrying the mark with what lies beneath them.
void leaveOutOfRecordings(QWidget* bar) {
    // Windows are marked only on the X11 (xcb) platform; elsewhere the bar is left as it is.
    // winId() also creates the native window if the bar has none yet.
    if (QGuiApplication::platformName() != "xcb") return;
    if (!platform::markNoCapture(static_cast<unsigned long>(bar->winId())))
        logLine(2, "CMainFrame - could not mark " + bar->objectName().toStdString() + " to stay out of recordings");
}

// Tray pictures, drawn rather than shipped: the skins bring their own later.
QIcon trayPicture(const QString& kind) {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 2));
    // Any kind other than "recording" or "playing" draws the idle picture: a blue disc with a red
    // dot.
    if (kind == "recording") {
        p.setBrush(QColor(220, 30, 30));
        p.drawEllipse(4, 4, 24, 24);
    } else if (kind == "playing") {
        p.setBrush(QColor(30, 160, 60));
        const QPoint tri[3] = {{8, 5}, {28, 16}, {8, 27}};
        p.drawPolygon(tri, 3);
    } else {
        p.setBrush(QColor(70, 110, 200));
        p.drawEllipse(4, 4, 24, 24);
        p.setBrush(QColor(220, 30, 30));
        p.setPen(Qt::NoPen);
        p.drawEllipse(11, 11, 10, 10);
    }
    return QIcon(pm);
}

void addRect(QJsonObject& o, const QRect& r) {
    o["x"] = r.x();
    o["y"] = r.y();
    o["w"] = r.width();
    o["h"] = r.height();
}

QString widgetText(const QWidget* w) {
    // Buttons and labels give their text directly. Other widgets are asked for a "text" property,
    // and a widget without one gives an empty string.
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    const QVariant t = w->property("text");
    return t.isValid() ? t.toString() : QString();
}

// Every named child that is shown, in global coordinates.
QJsonArray controlsOf(const QWidget* top) {
    QJsonArray out;
    for (const QWidget* w : top->findChildren<QWidget*>()) {
        // Unnamed widgets, Qt's internal qt_ widgets and widgets hidden relative to top are left
        // out, so only named controls that top shows are listed.
        if (w->objectName().isEmpty() || w->objectName().startsWith("qt_") || !w->isVisibleTo(top)) continue;
        // Child windows are skipped here. As top-level widgets they appear on their own in
        // faceJson's window list.
        if (w->isWindow()) continue;
        QJsonObject o{{"name", w->objectName()},
                      {"text", widgetText(w)},
                      {"tooltip", w->toolTip()},
                      {"enabled", w->isEnabled()},
                      {"visible", w->isVisible()}};
        addRect(o, QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
        out.append(o);
    }
    return out;
}

}  // namespace

// The initializers read deps_ (engineOptions, config, languageFolder), so deps_ has to be declared
// before client_, recent_ and skinner_ in the class.
CMainFrame::CMainFrame(Deps deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      mainQueue_([this] {
          // "WM_RECORDER_COMMAND": the frame drains its queue on its own thread.
          QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
          return 0;
      }),
      overlayQueue_("OverlayThreadCommandEvent"),
      // The sink hands the engine's overlay messages (pause, resume, heartbeat) to the overlay thread.
      client_(&overlayQueue_, CEngineClient::posterFor(mainQueue_), deps_.engineOptions),
      relay_(CInboundQueue::instance(), CEngineClient::posterFor(mainQueue_)),
      recent_(workpaths::recentListFile(deps_.config.baseFolder())),
      skinner_(deps_.languageFolder) {
    // A first tray click waits one double-click interval. If no second click arrives in that time,
    // the timeout runs the single-click action.
    clickTimer_.setSingleShot(true);
    connect(&clickTimer_, &QTimer::timeout, this, [this] {
        log(5, "Posting WM_USER message");
        onTraySingleClick();
    });
    connect(&countdownTimer_, &QTimer::timeout, this, [this] {
        // Each timeout advances countdownTicks_. Tick 1 posts (2, 77), tick 2 posts (2, 78), and
        // any later tick stops the timer and posts (2, 79).
        ++countdownTicks_;
        if (countdownTicks_ == 1) post(2, 77);
        else if (countdownTicks_ == 2) post(2, 78);
        else {
            countdownTimer_.stop();
            post(2, 79);  // which resumes the recording
        }
    });
    exitTimer_.setSingleShot(true);
    connect(&exitTimer_, &QTimer::timeout, this, [this] {
        // exitTimer_ is the fallback for an engine that never reports the end of a recording. The
        // flag is cleared before finishExit, so a later timeout does nothing.
        if (exitAfterStop_) {
            log(2, "The engine did not report the end of the recording; exiting anyway");
            exitAfterStop_ = false;
            finishExit();
        }
    });
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    // A top-level window's show event comes before it is mapped: the window manager
    // then sees its owner from the start.
    if (event->type() == QEvent::Show) {
        // Only dialogs are handled; the show events of other widgets pass through unchanged.
        auto* w = qobject_cast<QDialog*>(watched);
        // Not the player: the pad's buttons drive it and must stay above it.
        if (w && w->isWindow() && !qobject_cast<player::CFlashViewer*>(w)) keepAboveBars(w);
    }
    // The event is never consumed here; the base filter's answer is returned.
    return QObject::eventFilter(watched, event);
}

void CMainFrame::keepAboveBars(QWidget* window) {
    // The Control Pad and the mini bar stay above other windows; a dialog owned by
    // the visible bar is kept above it instead of opening underneath, out of reach.
    QWidget* bar = pad_ && pad_->isVisible() ? static_cast<QWidget*>(pad_.data())
                   : miniBar_ && miniBar_->isVisible() ? static_cast<QWidget*>(miniBar_.get())
                                                       : nullptr;
    QWindow* handle = window->windowHandle();
    // A window that already has a transient parent keeps it, and a window without a native handle
    // yet is skipped.
    if (!bar || !bar->windowHandle() || !handle || handle->transientParent()) return;
    handle->setTransientParent(bar->windowHandle());
}

CMainFrame::~CMainFrame() {
    // The filter goes first, so no Show event reaches keepAboveBars while the bars are torn down
    // below.
    qApp->removeEventFilter(this);
    // Shutdown: hide the pad, let the engine go, stop the relay.
    if (pad_) pad_->hide();
    client_.shutdown();
    client_.disconnect();
    if (overlay_) {
        // The overlay receives (8, 51) before stop waits up to 2000 ms for it.
        postOverlay(8, 51);
        overlay_->stop(2000);
        overlay_.reset();
    }
    annotation_.reset();
    for (auto& c : corners_) c.reset();
    // join waits at most 2000 ms. If the relay thread is still running after that, CEventRelay's
    // own destructor joins it without a limit.
    relay_.stop();
    relay_.join(2000);
    if (recovery_.joinable()) recovery_.join();
    if (tray_) tray_->hide();
    accelerators_.clear();  // they live on the pad
    miniBar_.reset();
    delete pad_.data();
    // Top-level windows without a parent: ours to delete.
    delete playback_.data();
    delete editViewer_.data();
}

QString CMainFrame::text(int n) const { return langText(deps_.texts, n); }

void CMainFrame::log(int level, const std::string& line) const { logLine(level, line); }

void CMainFrame::create(const QString& commandLine) {
    // Installed on the whole application, so every dialog's Show event reaches eventFilter.
    qApp->installEventFilter(this);
    try {
        log(5, "OnCreate");
        commandLine_ = commandLine;
        recent_.load();
        askAboutMirror();
        if (deps_.config.newFile) {
            // First start: the wizard; cancelled, the program ends.
            if (!openOptions()) {
                log(5, "Exiting from Lumora 0");
                // finished(0) is emitted later from the event loop rather than inside create.
                QMetaObject::invokeMethod(this, [this] { emit finished(0); }, Qt::QueuedConnection);
                finished_ = true;
                return;
            }
        }
        skinner_.start(deps_.config.skin);
        log(3, "Initializing...");
        // The relay starts only after the wizard, so a cancelled first start never launches its
        // thread.
        relay_.start();
        startOverlay();

        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setObjectName("trayIcon");
        trayMenu_ = std::make_unique<QMenu>();
        trayMenu_->setObjectName("mnuTray");
        connect(trayMenu_.get(), &QMenu::aboutToShow, this, [this] { buildTrayMenu(); });
        tray_->setContextMenu(trayMenu_.get());
        connect(tray_.get(), &QSystemTrayIcon::activated, this, &CMainFrame::onTrayActivated);
        setTrayIcon(6);
        tray_->setToolTip("Lumora");
        tray_->show();

        // A path from capturedRecordingPath becomes the current recording and starts the GUI in
        // Captured; an empty path starts it in Ready.
        const std::string captured = deps_.config.capturedRecordingPath();
        if (!captured.empty()) currentRecording_ = captured;
        states_.setState(currentRecording_.empty() ? gui::Ready : gui::Captured);

        if (deps_.config.runMode == "bar") {
            ensurePad();
            if (deps_.config.recordMode != "none") pad_->showPad(true);
        }
        // A command line longer than two characters is taken as a file to play. (2, 98) runs when
        // the queue is drained.
        if (commandLine_.size() > 2) {
            log(5, "Attempting to play file from command line: \"" + commandLine_.toStdString() + "\"");
            post(2, 98);
        }
        // Connect now so that the first recording starts at once; a failure shows
        // the connection dialog through action 106.
        QMetaObject::invokeMethod(this, [this] {
            // Runs from the event loop after create returns. A stale server instance is
            // disconnected before this instance connects.
            if (client_.disconnectStale()) log(5, "Disconnected running instance of Lumora Server");
            if (client_.ensureConnected()) {
                watchEngine();
                // Only after a successful connection is the engine watched and an upload retry
                // offered.
                offerUploadRetry();
            }
        }, Qt::QueuedConnection);
        post(2, 95);  // drains the queue once
    } catch (const std::exception& e) {
        // An exception during setup is logged, and create returns with whatever was built up to
        // that point.
        log(2, std::string("Unexpected exception in OnCreate: ") + e.what());
    }
}

void CMainFrame::askAboutMirror() {
    CConfig& c = deps_.config;
    std::string why;
    // No X damage tracking to offer on Wayland: the portal is used there.
    if (platform::waylandSession()) return;
    // The question is asked only while mirrorPrompt is set and the damage mirror is not installed.
    // why receives installed()'s reason.
    if (!c.mirrorPrompt || platform::DamageMirror().installed(&why)) return;
    CMirrorInstall prompt;
    const bool accepted = prompt.exec() == QDialog::Accepted;
    // "Don't ask again" holds whatever the answer.
    if (prompt.dontAskAgain()) c.mirrorPrompt = false;
    if (!accepted) {
        // On a first run the wizard saves the settings once accepted: a file saved
        // now would make the next start skip the wizard.
        if (!c.newFile) c.save();
        return;
    }
    platform::DamageMirror::setInstalled(true);
    // On a first run the wizard stores the choice with the rest.
    if (!c.newFile) {
        c.frameMode = "mirror";
        c.save();
    }
    // The installation is checked again after setInstalled; if it still reports false, why holds
    // the reason that is logged and shown.
    if (!platform::DamageMirror().installed(&why)) {
        // Nothing to restart on this system: say why and go on with the other capture methods.
        log(2, "Damage tracking is not available: " + why);
        QMessageBox::information(nullptr, "Lumora", "Damage tracking is not available on this display: " +
                                                        QString::fromStdString(why));
    }
}

// post never dispatches inline: the command runs only when drain is reached from the event loop,
// after the current handler returns.
void CMainFrame::post(int source, int action, int p1, int p2, int p3, int p4, const QString& t) {
    RecorderCommand c;
    c.source = source;
    c.action = action;
    c.p1 = p1;
    c.p2 = p2;
    c.p3 = p3;
    c.p4 = p4;
    // The text travels as UTF-16.
    c.text = t.toStdU16String();
    mainQueue_.push(c);
}

void CMainFrame::drain() {
    // pop returns 1 while it took a command. The first queued drain empties the whole queue, so
    // later drains scheduled by earlier pushes find it empty.
    RecorderCommand c;
    while (mainQueue_.pop(c) == 1) dispatch(c);
}

void CMainFrame::openFromInstance(const QString& line) {
    // The second start probed us: bring the bars forward, then play its file.
    post(2, 12);
    commandLine_ = line;
    // The same two-character threshold as in create decides whether a file was passed.
    if (line.size() > 2) {
        log(5, "Got command from invoked instance of player to play file: \"" + line.toStdString() + "\"");
        post(2, 98);
    }
}

void CMainFrame::watchEngine() {
    CDoorConnection* conn = client_.connection();
    // Without a connection there is nothing to watch.
    if (!conn) return;
    // onEngineClosed runs on the frame's thread once the closed event's descriptor becomes
    // readable. A new notifier replaces any earlier one.
    engineWatch_ = std::make_unique<QSocketNotifier>(conn->closedEvent().fd(), QSocketNotifier::Read);
    connect(engineWatch_.get(), &QSocketNotifier::activated, this, [this] { onEngineClosed(); });
}

bool CMainFrame::connected(bool userAsked) {
    if (client_.isConnected()) return true;
    // After a failed attempt only a person's request tries again (and says so
    // when it fails): every command trying would bring the error up again and again.
    if (client_.gaveUp() && !userAsked) return false;
    const bool ok = client_.ensureConnected();
    if (ok) watchEngine();
    return ok;
}

void CMainFrame::engineCommand(int command, int p1, int p2, int p3, int p4, const std::string& t) {
    // A command is dropped when neither the current connection nor connected() provides one.
    if (!client_.isConnected() && !connected()) return;
    client_.postCommand(command, p1, p2, p3, p4, t);
}

void CMainFrame::countUsage(int counter, int amount) { engineCommand(codes::cmd::CountUsage, counter, amount); }

// ---- control bars --------------------------------------------------------

void CMainFrame::ensurePad() {
    // The pad is made once and reused; later calls return here.
    if (pad_) return;
    CControlPad::Context ctx;
    ctx.texts = &deps_.texts;
    ctx.states = &states_;
    // Voice-over counts as ready only with audio recording on and a device name set. The lambda
    // reads the settings at each call, so later changes apply.
    ctx.voiceOverReady = [this] {
        return deps_.config.recordAudio && !deps_.config.recordingDeviceName.empty();
    };
    pad_ = new CControlPad(std::move(ctx));
    leaveOutOfRecordings(pad_.data());
    connect(pad_.data(), &CControlPad::controlPressed, this, &CMainFrame::onPadControl);
    connect(pad_.data(), &CControlPad::actionRequested, this, [this](int action) { post(5, action); });
    connect(pad_.data(), &CControlPad::crosshairPressed, this, &CMainFrame::selectionStarted);
    connect(pad_.data(), &CControlPad::crosshairMoved, this, &CMainFrame::selectionMoved);
    connect(pad_.data(), &CControlPad::crosshairReleased, this, &CMainFrame::selectionReleased);
    connect(pad_.data(), &CControlPad::crosshairCancelled, this, &CMainFrame::selectionCancelled);
    connect(pad_.data(), &CControlPad::closedByUser, this, [this] {
        // The pad's own position is saved on close, matching how it is restored by setGeometry
        // below.
        deps_.config.wbxpos = std::to_string(pad_->geometry().x());
        deps_.config.wbypos = std::to_string(pad_->geometry().y());
        deps_.config.save();
        post(5, 67);
    });
    // A stored position is clamped into the screen; none: centred.
    const QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                        : QRect(0, 0, 1024, 768);
    // Negative stored coordinates mean no position, and the pad is centred. A 300x200 pad in an
    // area of (0, 0, 1920, 1080) starts at (809, 439), because center() of that area is (959,
    // 539).
    int x = deps_.config.wbx, y = deps_.config.wby;
    if (x < 0 || y < 0) {
        x = area.center().x() - pad_->width() / 2;
        y = area.center().y() - pad_->height() / 2;
    }
    // The pad's right and bottom edges are kept inside the area, and x and y are at least 1. With
    // the same pad and area, a stored x of 5000 becomes 1919 - 300 = 1619.
    x = std::max(1, std::min(x, area.right() - pad_->width()));
    y = std::max(1, std::min(y, area.bottom() - pad_->height()));
    // The place is the pad's own area, saved and restored alike: a frame position
    // restored as the area moved it up by the title bar at every start.
    pad_->setGeometry(x, y, pad_->width(), pad_->height());
    pad_->setFace(CControlPad::faceWord(states_.state()));
    rebuildAccelerators();
}

void CMainFrame::rebuildAccelerators() {
    // Old shortcuts are deleted first, so a changed key setting never leaves the previous key
    // active.
    accelerators_.clear();
    if (!pad_) return;
    // F1 and F5 are fixed; the other four keys come from the settings. An empty sequence, meaning
    // no key set, adds no shortcut.
    const std::pair<QKeySequence, int> table[] = {
        {QKeySequence(Qt::Key_F1), 32816},
        {QKeySequence(Qt::Key_F5), 32820},
        {keysetting::sequence(deps_.config.zoomKey), 32785},
        {keysetting::sequence(deps_.config.pauseKey), 32801},
        {keysetting::sequence(deps_.config.zoomLockKey), 32807},
        {keysetting::sequence(deps_.config.annotationKey), 32835},
    };
    for (const auto& [keys, id] : table) {
        if (keys.isEmpty()) continue;
        auto sc = std::make_unique<QShortcut>(keys, pad_.data());
        // ApplicationShortcut makes a key work in any of the program's windows, not only in the
        // pad that owns it.
        sc->setContext(Qt::ApplicationShortcut);
        const int command = id;
        connect(sc.get(), &QShortcut::activated, this, [this, command] { menuCommand(command); });
        accelerators_.push_back(std::move(sc));
    }
}

void CMainFrame::showControlBars() {
    destroyMiniBar();
    ensurePad();
    pad_->showPad(true);
}

void CMainFrame::barsForRecordingStart() {
    const std::string& mode = deps_.config.recordMode;
    if (mode == "none") return;
    // Remembered so that barsAfterRecording brings the pad back only if it was showing.
    padWasVisible_ = pad_ && pad_->isVisible();
    if (mode == "tool") {
        // Without a countdown on the pad the mini bar takes over now, not at its end.
        if (!deps_.config.countdown || !padWasVisible_) enterToolMode();
        return;
    }
    destroyMiniBar();
    // In bar mode the pad is shown. Otherwise, without a countdown, an existing pad is hidden.
    if (mode == "bar") showControlBars();
    else if (!deps_.config.countdown && pad_) pad_->showPad(false);
}

void CMainFrame::barsAfterRecording() {
    destroyMiniBar();
    // After a recording the pad returns if it was visible before, or in bar run mode if it was
    // never made.
    if ((!pad_ && deps_.config.runMode == "bar") || padWasVisible_) {
        ensurePad();
        if (deps_.config.recordMode != "none") pad_->showPad(true);
    }
    padWasVisible_ = false;
}

void CMainFrame::enterToolMode() {
    if (pad_) pad_->showPad(false);
    if (!miniBar_) {
        CMiniBar::Context ctx{&deps_.texts, &states_, deps_.config.pauseKey};
        miniBar_ = std::make_unique<CMiniBar>(ctx);
        leaveOutOfRecordings(miniBar_.get());
        connect(miniBar_.get(), &CMiniBar::controlPressed, this, &CMainFrame::onMiniBarControl);
        connect(miniBar_.get(), &CMiniBar::moved, this, [this](QPoint p) {
            deps_.config.mbxpos = p.x();
            deps_.config.mbypos = p.y();
            deps_.config.save();
        });
        miniBar_->placeAt(deps_.config.mbxpos, deps_.config.mbypos);
    }
    // The mini bar shows only Paused or Recording; every other state is shown as Recording.
    miniBar_->setState(states_.state() == gui::Paused ? gui::Paused : gui::Recording);
    miniBar_->show();
    miniBar_->raise();
}

void CMainFrame::destroyMiniBar() { miniBar_.reset(); }

void CMainFrame::togglePad() {
    if (!pad_) {
        destroyMiniBar();
        showControlBars();
        return;
    }
    if (pad_->isVisible()) {
        pad_->showPad(false);
        // Hiding the pad during a recording brings up the mini bar, so a control stays within
        // reach.
        if (states_.mode() == gui::RecordingMode) enterToolMode();
    } else {
        destroyMiniBar();
        pad_->showPad(true);
    }
}

void CMainFrame::onMiniBarControl(int control) {
    // Mini bar controls become source-13 commands; an unknown control does nothing.
    switch (control) {
        case 1214: post(13, 7); break;
        case 1211: post(13, 8); break;
        case 1234:
        case 1280: post(13, 14); break;
        case 1297:
        case 1302: post(13, 15); break;
        case 1299: post(13, 49); break;
        case 1301: post(13, 20); break;
        case 1295: post(13, 6); break;
        case 1: post(13, 11); break;
        // 1404 posts up to three commands, in this order: (13, 86) with p4 7 unless already
        // paused, (13, 14) only while zoomed, then always (13, 99).
        case 1404:
            if (states_.state() != gui::Paused) post(13, 86, 0, 0, 0, 7);
            if (states_.flag(gui::Zoomed)) post(13, 14);
            post(13, 99);
            break;
        default: break;
    }
}

void CMainFrame::onPadControl(int control) {
    const int mode = states_.mode();
    switch (control) {
        case 1054:
            // 1054 depends on the mode. In idle mode it posts 5; while recording it posts 8 when
            // paused and 7 otherwise. In any other mode it does nothing.
            if (mode == gui::IdleMode) post(5, 5);
            else if (mode == gui::RecordingMode) post(5, states_.state() == gui::Paused ? 8 : 7);
            break;
        case 1055: post(5, 14); break;
        case 1371: post(5, 73); break;
        case 1056: post(5, 6); break;
        case 1058: post(5, 17); break;
        case 1059: findFile(); break;
        case 1060: post(5, 19); break;
        case 1065: post(5, 38); break;
        case 1031: post(5, 56); break;
        case 1068: menuCommand(57665); break;
        case 1122: post(5, 22); break;
        case 1288: post(5, 49); break;
        case 1289: post(5, 15); break;
        case 1401: selectButton(); break;
        case 1061:
            if (mode == gui::EditMode) post(5, 74);
            else if (mode == gui::TrimmingMode) post(5, 104);
            // Before the narrator started there is nothing to abort: back as from Edit.
            else if (mode == gui::VoiceOverMode) post(5, 74);
            else post(5, 20);
            break;
        case 1282: menuCommand(57670); break;
        case 1050: menuCommand(1050); break;
        case 1066: menuCommand(1066); break;
        case 1053: menuCommand(1053); break;
        case 1051: menuCommand(1051); break;
        case 1287:
        case 1372: {
            // 1287 maps to action 55 and 1372 to action 75. With no current recording, a discard
            // pending or alternateEncoding on, the file popup opens with that action instead of
            // posting it.
            const int action = control == 1287 ? 55 : 75;
            // Nothing of this session's to edit: the user picks a file first.
            if (!hasCurrentRecording() || discardPending_ || deps_.config.alternateEncoding) editFilePopup(action);
            else post(5, action);
            break;
        }
        // Unknown controls are only logged.
        default: log(5, "Control Pad button " + std::to_string(control) + " has no action yet"); break;
    }
}

// ---- tray ----------------------------------------------------------------

void CMainFrame::setTrayIcon(int kind) {
    // Kinds 5, 6, 8 and 9 pick a picture. Any other kind returns without touching the icon or
    // trayIconKind_. The kind is recorded even before tray_ exists.
    QString k;
    if (kind == 5) k = "recording";
    else if (kind == 6 || kind == 8) k = "idle";
    else if (kind == 9) k = "playing";
    else return;
    trayIconKind_ = k;
    if (tray_) tray_->setIcon(trayPicture(k));
}

void CMainFrame::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) {
        clickTimer_.stop();
        menuCommand(32811);
    } else if (reason == QSystemTrayIcon::Trigger) {
        // A second Trigger while the timer runs counts as a double-click: the pending single click
        // is cancelled and 32811 runs.
        if (clickTimer_.isActive()) {
            clickTimer_.stop();
            menuCommand(32811);
        } else {
            log(5, "Setting doubleclick timer");
            clickTimer_.start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
        }
    }
}

void CMainFrame::onTraySingleClick() {
    const int mode = states_.mode();
    // While playing, a single click does nothing. While recording it posts 8 when paused and 7
    // otherwise; in every other mode it posts 5.
    if (mode == gui::RecordingMode) post(6, states_.state() == gui::Paused ? 8 : 7);
    else if (mode == gui::PlayingMode) return;
    else post(6, 5);
}

void CMainFrame::buildTrayMenu() {
    QMenu& m = *trayMenu_;
    // The menu is rebuilt at every aboutToShow, so labels, enabled states and checks match the
    // current mode.
    m.clear();
    // Each item is named mnu<id>, and triggering it calls menuCommand with that id.
    auto item = [this](QMenu& menu, int id, const QString& label, bool enabled = true) {
        QAction* a = menu.addAction(label);
        a->setObjectName(QString("mnu%1").arg(id));
        a->setEnabled(enabled);
        connect(a, &QAction::triggered, this, [this, id] { menuCommand(id); });
        return a;
    };
    // Appends a tab and the key's name so that the key sits in the shortcut column; with no name,
    // the label stays alone.
    auto withKey = [](const QString& label, int key) {
        const QString k = keysetting::name(key);
        return k.isEmpty() ? label : label + "\t" + k;
    };
    const int mode = states_.mode();
    // In busy mode the menu stays empty.
    if (mode == gui::BusyMode) return;
    if (mode == gui::RecordingMode) {
        const bool paused = states_.state() == gui::Paused;
        // Pause and resume share one entry: paused gives id 32833 with text 616, otherwise id
        // 32802 with text 615.
        item(m, paused ? 32833 : 32802, withKey(text(paused ? 616 : 615), deps_.config.pauseKey));
        item(m, 32808, text(617));
        QAction* zoom = item(m, 32785, withKey(text(618), deps_.config.zoomKey));
        zoom->setCheckable(true);
        zoom->setChecked(states_.flag(gui::Zoomed));
        QAction* lock = item(m, 32829, withKey(text(619), deps_.config.zoomLockKey));
        lock->setCheckable(true);
        lock->setChecked(states_.flag(gui::ZoomLocked));
        QAction* annotate = item(m, 32834, withKey(text(620), deps_.config.annotationKey));
        annotate->setCheckable(true);
        annotate->setChecked(states_.flag(gui::AnnotationOn));
        item(m, 32803, text(606));
        QAction* pad = item(m, 32811, text(610));
        pad->setCheckable(true);
        pad->setChecked(pad_ && pad_->isVisible());
        QMenu* help = m.addMenu(text(612));
        help->setObjectName("mnuHelp");
        item(*help, 57670, text(612) + "\tF1");
        item(*help, 57664, text(613));
        return;
    }
    const bool playing = mode == gui::PlayingMode;
    const bool idle = mode == gui::IdleMode;
    const bool haveRecording = hasCurrentRecording();
    // otherMode covers every mode except recording (handled above), playing and idle. Several
    // entries, including the first one, are enabled only in idle mode.
    const bool otherMode = !playing && !idle;
    item(m, 32801, text(600), !playing && !otherMode);
    QMenu* play = m.addMenu(text(601));
    play->setObjectName("mnuPlay");
    play->setEnabled(!playing && !otherMode);
    // Enabled except when idle with no current recording.
    item(*play, 32809, text(602), !(idle && !haveRecording));
    QMenu* recent = play->addMenu(text(603));
    recent->setObjectName("mnuRecent");
    const auto& entries = recent_.entries();
    recent->setEnabled(!entries.empty());
    const std::string videos = CSpecialFolders::instance().resolve("CSIDL_MYVIDEO");
    const std::string docs = CSpecialFolders::instance().resolve("CSIDL_PERSONAL");
    // Lists at most kMaxEntries recent files, with ids counting up from 32790, so the third entry
    // gets 32792.
    for (std::size_t i = 0; i < entries.size() && i < CRecentFiles::kMaxEntries; ++i) {
        std::string folder = CSpecialFolders::folderPart(entries[i]);
        // rfind(x, 0) == 0 is a prefix test. A folder under the videos or documents folder is
        // shown by that folder's short label instead.
        if (!videos.empty() && folder.rfind(videos, 0) == 0) folder = "[Videos]";
        else if (!docs.empty() && folder.rfind(docs, 0) == 0) folder = "[My Documents]";
        const QString label = QString::fromStdString(CSpecialFolders::fileNamePart(entries[i])) + "     \t  " +
                              QString::fromStdString(folder);
        item(*recent, 32790 + static_cast<int>(i), label);
    }
    item(*play, 57601, text(604));
    item(m, 32805, text(605), !playing && !otherMode && !(idle && !haveRecording));
    item(m, 32803, text(606), !playing && !(idle && !haveRecording));
    QMenu* share = m.addMenu(text(607));
    share->setObjectName("mnuShare");
    item(*share, 32780, text(608) + "\tF5", !otherMode);
    item(*share, 32828, text(609));
    QAction* pad = item(m, 32811, text(610));
    pad->setCheckable(true);
    pad->setChecked(pad_ && pad_->isVisible());
    item(m, 32786, text(611));
    QMenu* help = m.addMenu(text(612));
    help->setObjectName("mnuHelp");
    item(*help, 57670, text(612) + "\tF1");
    item(*help, 57664, text(613));
    // Exit (57665) is disabled while playing.
    item(m, 57665, text(614), !playing);
}

void CMainFrame::balloon(const QString& t) {
    // A message needs a visible tray that supports messages; otherwise nothing is shown. It stays
    // for 5000 ms.
    if (tray_ && tray_->isVisible() && QSystemTrayIcon::supportsMessages())
        tray_->showMessage("Lumora", t, QSystemTrayIcon::Information, 5000);
}

void CMainFrame::notifyText(const QString& t) {
    // Text goes to the pad when it is visible, and to a tray balloon otherwise.
    if (pad_ && pad_->isVisible()) pad_->notify(t);
    else balloon(t);
}

void CMainFrame::notAvailable(const char* what) {
    log(3, std::string("Not available yet: ") + what);
    notifyText(text(628) + " " + QString::fromUtf8(what));
}

// ---- test hook -------------------------------------------------------------

QByteArray CMainFrame::faceJson() const {
    // Built fresh from live widget state at every call and returned as compact JSON.
    QJsonObject root;
    root["pid"] = static_cast<qint64>(QCoreApplication::applicationPid());
    root["state"] = states_.state();
    root["mode"] = states_.mode();
    root["flags"] = QJsonArray{states_.flag(0), states_.flag(1), states_.flag(2)};
    root["countdown"] = countdownRunning_;
    root["recording"] = QString::fromStdString(currentRecording_);
    root["discardPending"] = discardPending_;
    root["connected"] = client_.isConnected();
    root["operation"] = operationInProgress_;
    root["skin"] = skinner_.currentSkin();

    QJsonObject pad{{"visible", false}};
    if (pad_) {
        pad["visible"] = pad_->isVisible();
        pad["face"] = pad_->shownFace();
        pad["title"] = pad_->title();
        pad["status"] = pad_->status();
        pad["countdown"] = pad_->countdownDigit();
        // frameGeometry includes the window frame, so the rectangle is the pad's outer edge.
        addRect(pad, pad_->frameGeometry());
        pad["controls"] = controlsOf(pad_);
    }
    root["pad"] = pad;

    // The player window: where its picture is (seconds of the file) as this answer is made.
    QJsonObject playerObj{{"open", false}};
    // Without a player window, "open" stays false and no other player fields are written.
    if (const player::CFlashViewer* v = playerWindow()) {
        playerObj["open"] = v->isVisible();
        playerObj["state"] = v->state();
        playerObj["file"] = QString::fromStdString(v->path());
        playerObj["position"] = v->position();
        playerObj["shown"] = v->shownTime();
        playerObj["pictures"] = v->picturesShown();
    }
    root["player"] = playerObj;

    QJsonObject tray{{"available", QSystemTrayIcon::isSystemTrayAvailable()},
                     {"visible", tray_ && tray_->isVisible()},
                     {"tooltip", tray_ ? tray_->toolTip() : QString()},
                     {"icon", trayIconKind_}};
    if (tray_) addRect(tray, tray_->geometry());
    root["tray"] = tray;

    QJsonObject menu{{"visible", false}};
    QJsonArray items;
    // Each visible menu adds its actions. An unnamed action that opens a submenu takes the
    // submenu's name, so the Play entry is reported as mnuPlay.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* m = qobject_cast<QMenu*>(w);
        if (!m || !m->isVisible()) continue;
        menu["visible"] = true;
        for (QAction* a : m->actions()) {
            if (a->isSeparator()) continue;
            QJsonObject o{{"name", a->objectName().isEmpty() && a->menu() ? a->menu()->objectName() : a->objectName()},
                          {"text", a->text()},
                          {"enabled", a->isEnabled()},
                          {"checked", a->isChecked()}};
            const QRect g = m->actionGeometry(a);
            // actionGeometry is in the menu's coordinates, so it is mapped to global coordinates
            // to match the other rectangles.
            addRect(o, QRect(m->mapToGlobal(g.topLeft()), g.size()));
            items.append(o);
        }
    }
    menu["items"] = items;
    root["menu"] = menu;

    QJsonArray windows;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // The pad is reported under "pad" and menus under "menu", so both are left out of the
        // window list.
        if (!w->isVisible() || w == pad_ || qobject_cast<QMenu*>(w)) continue;
        QJsonObject o{{"name", w->objectName()}, {"title", w->windowTitle()}};
        addRect(o, w->frameGeometry());
        o["controls"] = controlsOf(w);
        windows.append(o);
    }
    root["windows"] = windows;
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}
