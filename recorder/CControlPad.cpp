/*
 * A tool window whose face is rebuilt for each GUI state. setFace decodes the frame's face word,
 * decides whether anything must change, clears the old face and lets build() place labels and
 * buttons in skin units that px() scales to pixels. A countdown takes the face over and blocks
 * setFace until it ends, forcing the next face to be drawn anew. Every face button's click goes
 * first to voiceOverPressed, which swaps the voice-over and replay buttons in place and emits
 * actionRequested; any click it does not handle becomes controlPressed. Player messages feed the
 * replay bar and clocks, and a crosshair on the window-selection face reports its drag through the
 * pad's signals.
 */
#include "recorder/CControlPad.h"

#include <algorithm>

#include <QCloseEvent>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QProgressBar>
#include <QToolButton>
#include <algorithm>
#include <chrono>

#include "common/log/Log.h"
#include "recorder/CLevelMeter.h"
#include "recorder/CStateMgr.h"
#include "recorder/Texts.h"

namespace {

// The pad is laid out in the units of its skin pictures; plain faces carry text
// captions instead, which need half as much room again to stay readable.
constexpr double kScale = 1.5;
constexpr int kPadWidth = 142, kPadHeight = 279;  // skin 2's client size
constexpr int kButtonW = 42, kButtonH = 52;       // a grid cell less the gaps
constexpr int kFixedY = 252, kFixedSize = 20;
// The recording light blinks at a calm one-second rhythm.
constexpr int kBlinkMs = 500;

// Minutes ":" seconds, the seconds with a leading 0 below 10.
QString clockText(int s) {
    // A negative time shows as 0:00. Examples: 5 gives "0:05", 75 gives "1:15", 600 gives "10:00".
    if (s < 0) s = 0;
    return QString("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
}

}  // namespace

namespace {

// The crosshair. While its face shows it holds the pointer and the keyboard (the
// pad itself never takes the focus, so that the recorded program keeps it): a press
// on it starts the drag, a press outside the pad, Escape, or a right click during
// the drag gives the selection up.
class CCrosshair : public QLabel {
public:
    // The pad is the parent, so the crosshair lives in the pad's window and goes when the face
    // that owns it is cleared.
    explicit CCrosshair(CControlPad* pad) : QLabel(QString::fromUtf8("\u271B"), pad), pad_(pad) {
        setObjectName("lbl1404");
        setAlignment(Qt::AlignCenter);
        QFont f = font();
        f.setPointSize(24);
        setFont(f);
        setCursor(Qt::CrossCursor);
        // A grab needs a window on screen: try until the pad is mapped.
        grabTimer_.setInterval(50);
        // The timer retries every 50 ms and stops itself once the grab succeeds.
        QObject::connect(&grabTimer_, &QTimer::timeout, this, [this] { grabInput(); });
        grabTimer_.start();
    }
    // Destroying the crosshair (clearFace's deferred delete) releases a grab that is still held,
    // so pointer and keyboard are not left captured.
    ~CCrosshair() override { ungrab(); }

protected:
    // A left press inside the label starts the drag. During a drag only a right press cancels, and
    // a stray left press is ignored. Outside a drag, a press outside the pad's frame cancels, and
    // one elsewhere on the pad does nothing.
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
            dragging_ = true;
            emit pad_->crosshairPressed();
        } else if (dragging_ ? e->button() == Qt::RightButton
                             : !pad_->frameGeometry().contains(e->globalPosition().toPoint())) {
            cancel();
        }
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        // Positions are global because the drag is meant to point at windows anywhere on the
        // screen.
        if (dragging_) emit pad_->crosshairMoved(e->globalPosition().toPoint());
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton || !dragging_) return;
        dragging_ = false;
        // The grab is released before the signal, so whoever receives it finds pointer and
        // keyboard free.
        ungrab();
        emit pad_->crosshairReleased(e->globalPosition().toPoint(), e->modifiers() & Qt::ShiftModifier,
                                     e->modifiers() & Qt::ControlModifier);
    }
    void keyPressEvent(QKeyEvent* e) override {
        // Keys reach this label only through the keyboard grab, since the pad takes no focus.
        if (e->key() == Qt::Key_Escape) cancel();
        else QLabel::keyPressEvent(e);
    }

private:
    void grabInput() {
        QWindow* w = window()->windowHandle();
        // Grabbing before the native window exists and is exposed would fail, so the timer keeps
        // polling until it is.
        if (!isVisible() || !w || !w->isExposed()) return;
        grabTimer_.stop();
        grabMouse(Qt::CrossCursor);
        grabKeyboard();
        grabbed_ = true;
    }
    // Safe to call repeatedly: grabbed_ guards the release, and stopping the timer keeps an early
    // ungrab from grabbing later.
    void ungrab() {
        grabTimer_.stop();
        if (!grabbed_) return;
        grabbed_ = false;
        releaseKeyboard();
        releaseMouse();
    }
    void cancel() {
        dragging_ = false;
        ungrab();
        emit pad_->crosshairCancelled();
    }

    CControlPad* pad_;
    QTimer grabTimer_;
    bool dragging_ = false;
    bool grabbed_ = false;
};

}  // namespace

// Rounds to the nearest pixel: px(142) is 213, px(279) is 419, px(42) is 63 and px(5) is 8.
int CControlPad::px(int units) { return static_cast<int>(units * kScale + 0.5); }

// No-focus flags, showing without activation and a NoFocus policy together keep keyboard focus in
// the recorded program.
CControlPad::CControlPad(Context context, QWidget* parent)
    // A title and a close box only: a panel of fixed size has nothing to minimise or maximise.
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      ctx_(std::move(context)) {
    setObjectName("dlgControlPad");
    animationTimer_.setInterval(kBlinkMs);
    connect(&animationTimer_, &QTimer::timeout, this, [this] {
        // animation_ is a QPointer, so once clearFace has dropped the label the timer's tick does
        // nothing.
        if (animation_) animation_->setVisible(!animation_->isVisible());
    });
    setWindowTitle("Lumora");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(px(kPadWidth), px(kPadHeight));

    title_ = new QLabel(this);
    title_->setObjectName("lbl1281");
    title_->setAlignment(Qt::AlignCenter);
    title_->setGeometry(px(3), px(5), px(131), px(16));
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);

    status_ = new QLabel(this);
    status_->setObjectName("lblStatus");
    status_->setGeometry(px(5), px(232), px(131), px(16));

    // Between the last row of buttons and the status line.
    levels_ = new CLevelMeter("Sound", text(1050), text(1051), this);
    levels_->setGeometry(px(5), px(214), px(131), px(18));

    // The fixed buttons sit outside face_, survive every face change and emit their id directly,
    // never through voiceOverPressed. Their x positions in units are 5, 59 and 115.
    auto fixed = [this](int id, int x, int tooltip, const char* glyph) {
        auto* b = new QToolButton(this);
        b->setObjectName(QString("btn%1").arg(id));
        b->setText(glyph);
        b->setToolTip(text(tooltip));
        b->setFocusPolicy(Qt::NoFocus);
        b->setGeometry(px(x), px(kFixedY), px(kFixedSize), px(kFixedSize));
        connect(b, &QToolButton::clicked, this, [this, id] { emit controlPressed(id); });
        return b;
    };
    help_ = fixed(1282, 5, 49, "?");
    options_ = fixed(1122, 59, 50, "\u2699");
    exit_ = fixed(1068, 115, 51, "\u2715");
}

// Without a language resource each text is a single space rather than an empty string.
QString CControlPad::text(int n) const { return ctx_.texts ? langText(*ctx_.texts, n) : QString(" "); }

void CControlPad::closeEvent(QCloseEvent* e) {
    // The close box only hides the pad; the widget stays alive for a later showPad(true).
    e->ignore();
    hide();
    emit closedByUser();
}

void CControlPad::showPad(bool show) {
    if (show) {
        this->show();
        // raise() brings an already shown pad back above other windows.
        raise();
    } else {
        hide();
    }
}

void CControlPad::setStatus(const QString& t) { status_->setText(t); }

void CControlPad::notify(const QString& t) { status_->setText(t); }

namespace {
bool recordingFace(int state) {
    return state == gui::Recording || state == gui::Paused || state == gui::Annotating;
}
}  // namespace

void CControlPad::setSoundLevels(int mic, int desktop) {
    // Levels arriving on any face other than Recording, Paused or Annotating are dropped.
    if (!recordingFace(shown_)) return;
    levels_->setLevels(mic, desktop);
    // Face widgets are created after the meter and would stack above it; raising keeps it visible.
    levels_->raise();
}

void CControlPad::setSoundWarning(int source, const QString& t) { levels_->setWarning(source, t); }

void CControlPad::clearFace() {
    // A face often changes from inside one of its own buttons' click: the old
    // controls go later, but unnamed and hidden at once.
    for (auto& w : face_)
        if (w) {
            w->hide();
            // Clearing the name keeps a lookup by object name from finding a widget that is about
            // to be deleted.
            w->setObjectName({});
            w->deleteLater();
        }
    face_.clear();
    countdownLabel_ = nullptr;
    // The voice-over state and replay displays belong to one face, so each new face starts with
    // them reset.
    animationTimer_.stop();
    voBegun_ = false;
    animation_ = nullptr;
    progress_ = nullptr;
    elapsed_ = nullptr;
    remaining_ = nullptr;
    total_ = 0;
    elapsedValue_ = 0;
}

QLabel* CControlPad::addLabel(const QString& name, const QString& t, int x, int y, int w, int h) {
    auto* l = new QLabel(t, this);
    l->setObjectName(name);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setGeometry(px(x), px(y), px(w), px(h));
    // Children added after the pad is shown stay hidden unless shown explicitly.
    l->show();
    // Anything added to face_ is removed by the next clearFace.
    face_.emplace_back(l);
    return l;
}

QAbstractButton* CControlPad::addButton(const Button& b) {
    auto* btn = new QToolButton(this);
    btn->setObjectName(QString("btn%1").arg(b.id));
    // A language text number wins over the literal caption; with neither, the caption is empty.
    QString caption = b.caption ? text(b.caption) : QString::fromUtf8(b.captionText ? b.captionText : "");
    // Longer captions (Swedish "Ladda upp") go on two lines rather than be cut.
    const int room = px(kButtonW) - 8;
    // Only the last space is turned into a line break, and only for a one-line caption that is too
    // wide.
    if (!caption.contains('\n') && btn->fontMetrics().horizontalAdvance(caption) > room && caption.contains(' '))
        caption[caption.lastIndexOf(' ')] = '\n';
    // One long word ("Voice-over") gets a smaller font rather than lose its ends.
    QFont f = btn->font();
    auto widest = [&caption](const QFontMetrics& m) {
        int w = 0;
        for (const QString& line : caption.split('\n')) w = std::max(w, m.horizontalAdvance(line));
        return w;
    };
    while (widest(QFontMetrics(f)) > room && f.pointSizeF() > 6) f.setPointSizeF(f.pointSizeF() - 0.5);
    // The font is set only when it had to shrink, so an unchanged button keeps the font it
    // inherits.
    if (f != btn->font()) btn->setFont(f);
    btn->setText(caption);
    btn->setToolTip(b.tooltip ? text(b.tooltip) : QString::fromUtf8(b.tooltipText ? b.tooltipText : ""));
    btn->setFocusPolicy(Qt::NoFocus);
    btn->setToolButtonStyle(Qt::ToolButtonTextOnly);
    btn->setGeometry(px(b.x), px(b.y), px(kButtonW), px(kButtonH));
    // The id lives in a property so that swapButton can change it, and faceButton finds buttons by
    // it.
    btn->setProperty("controlId", b.id);
    // The id is read at the click: the voice-over buttons change theirs in place.
    connect(btn, &QToolButton::clicked, this, [this, btn] {
        const int id = btn->property("controlId").toInt();
        if (!voiceOverPressed(id)) emit controlPressed(id);
    });
    btn->show();
    face_.emplace_back(btn);
    return btn;
}

void CControlPad::setFixedEnabled(bool help, bool options, bool exit) {
    help_->setEnabled(help);
    options_->setEnabled(options);
    exit_->setEnabled(exit);
}

void CControlPad::countdown(int digit) {
    if (digit == 3) {
        // Bumping the serial marks the face that was covered as gone, so an answer meant for it no
        // longer matches faceSerial().
        ++faceSerial_;  // the countdown covers whatever the pad showed
        countdownDigit_ = 3;
        clearFace();
        setFixedEnabled(true, true, true);
        title_->setText(text(625));
    }
    // Zero or a negative digit ends the countdown, even if none was running.
    if (digit <= 0) {
        // The countdown cleared the face it covered: the next face is drawn anew,
        // even when it is the same state (Stop during the countdown: Ready again).
        if (countdownDigit_ > 0) shown_ = -1;
        countdownDigit_ = 0;
        if (countdownLabel_) {
            countdownLabel_->hide();
            countdownLabel_->setObjectName({});
            // The label also sits in face_, whose QPointer turns null once the label is deleted.
            countdownLabel_->deleteLater();
        }
        countdownLabel_ = nullptr;
        return;
    }
    countdownDigit_ = digit;
    // A later digit reuses the label; it is created only for the first digit shown.
    if (!countdownLabel_) {
        countdownLabel_ = addLabel("lblCountdown", {}, 5, 40, 131, 150);
        countdownLabel_->setAlignment(Qt::AlignCenter);
        QFont f = countdownLabel_->font();
        f.setPointSize(48);
        f.setBold(true);
        countdownLabel_->setFont(f);
    }
    countdownLabel_->setText(QString::number(digit));
}

void CControlPad::setFace(int word, const QString& t) {
    if (countdownDigit_ > 0) return;  // the countdown owns the face until it ends
    // Example: 0x18005 gives state 5, the redraw bit 0x8000 set and option 1.
    const int state = word & 0xFFF;
    const int option = (word >> 16) & 0xFFFF;
    // State numbers above 15 are ignored and leave the face unchanged.
    if (state > 15) return;
    // The Message face always redraws, since its text may differ from the one shown.
    const bool redraw = state == gui::Message || (word & kRedrawBit) != 0;

    const bool zoomed = ctx_.states && ctx_.states->flag(gui::Zoomed);
    const char* name = ctx_.states ? ctx_.states->logName(state) : gui::stateName(state);
    // An empty state name is not logged.
    if (*name) logLine(5, std::string("Setting GUI state: ") + name);

    // The zoom button's caption follows the flag even when the state stays.
    const bool zoomChanged = zoomed != zoomedWhenDrawn_ &&
                             (state == gui::Ready || state == gui::Captured || state == gui::Recording ||
                              state == gui::Paused);
    // The same state with no forced redraw and no zoom change leaves the face untouched.
    if (state == shown_ && !redraw && !zoomChanged) return;
    if (state == 6 || state == 7 || state == 12) return;  // unused numbers keep the face

    // Remembers the face a message covers. No face shown yet (or just after a countdown) counts as
    // Ready, and a message over a message keeps the first one's face.
    if (state == gui::Message && shown_ != gui::Message) beforeMessage_ = shown_ < 0 ? gui::Ready : shown_;
    // A new serial comes only with a new state or a message whose text or option differs; a plain
    // redraw keeps the serial.
    if (state != shown_ || (state == gui::Message && (t != message_ || option != option_))) ++faceSerial_;
    // Updates stay off while the face is torn down and rebuilt, so no half-built face is painted.
    setUpdatesEnabled(false);
    clearFace();
    message_ = t;
    if (!recordingFace(state)) levels_->reset();
    build(state, option);
    // Remembering the zoom flag lets the next call spot a zoom change while the state stays the
    // same.
    zoomedWhenDrawn_ = zoomed;
    shown_ = state;
    option_ = option;
    setUpdatesEnabled(true);
}

void CControlPad::build(int state, int option) {
    const bool zoomed = ctx_.states && ctx_.states->flag(gui::Zoomed);
    const bool locked = ctx_.states && ctx_.states->flag(gui::ZoomLocked);
    // One zoom button (1055) whose caption and tooltip follow the zoom flag; at() copies it to a
    // grid cell.
    const Button zoom{1055, 0, 0, zoomed ? 7 : 5, zoomed ? 8 : 6};
    // A status line belongs to its face; the recording's time carries over a pause.
    if (state != gui::Recording && state != gui::Paused) status_->clear();
    auto at = [](Button b, int x, int y) {
        b.x = x;
        b.y = y;
        return b;
    };
    switch (state) {
        case gui::Busy:
            title_->setText(text(59));
            status_->setText(text(52));
            setFixedEnabled(false, false, false);
            break;
        case gui::Message: {
            title_->setText("Attention");
            addLabel("lblMessage", message_, 5, 27, 125, 117);
            addButton({1050, 48, 161, 37, 0, nullptr, "Click OK to proceed"});
            // An odd option adds Cancel: option 1 shows it, option 2 does not.
            if (option % 2 == 1) addButton({1066, 91, 161, 89, 0, nullptr, "Cancel to skip action"});
            setFixedEnabled(false, false, false);
            break;
        }
        case gui::Error:
            title_->setText(text(60));
            addLabel("lblMessage", message_, 5, 27, 125, 130);
            addButton({1051, 5, 161, 43, 45});
            addButton({1053, 91, 161, 37, 38});
            setFixedEnabled(true, false, false);
            break;
        case gui::Ready:
        case gui::Captured: {
            const bool captured = state == gui::Captured;
            title_->setText(captured ? text(118) : "Lumora");
            addButton({1054, 5, 27, 3, 4});
            addButton(at(zoom, 48, 27));
            addButton({1371, 91, 27, 302, 304});
            if (captured) {
                addButton({1058, 5, 94, 19, 20});
                addButton({1059, 48, 94, 9, 10});
                addButton({1060, 91, 94, 21, 22});
                addButton({1061, 91, 161, 23, 24});
            } else {
                addButton({1059, 5, 94, 9, 10});
            }
            addButton({1065, 5, 161, 11, 12});
            addButton({1031, 48, 161, 13, 14});
            setFixedEnabled(true, true, true);
            break;
        }
        case gui::Recording:
        case gui::Paused: {
            const bool paused = state == gui::Paused;
            title_->setText(text(paused ? 615 : 300));
            // The same id 1054 serves pause and resume; only its texts change with the state.
            addButton(paused ? Button{1054, 5, 27, 35, 36} : Button{1054, 5, 27, 25, 26});
            addButton({1056, 91, 27, 27, 28});
            addButton(at(zoom, 5, 94));
            addButton(locked ? Button{1289, 48, 94, 31, 32} : Button{1289, 48, 94, 29, 30});
            addButton({1401, 91, 94, 0, 0, "Window\nSelect", "Select a specific window to record"});
            if (!paused) addButton({1288, 5, 161, 33, 34});
            addButton({1061, 91, 161, 23, 24});
            // Exit stays disabled while recording, and options become available only during a
            // pause.
            if (paused) setFixedEnabled(true, true, false);
            else setFixedEnabled(true, false, false);
            break;
        }
        case gui::Playing:
            title_->setText(text(56));
            addLabel("lblInfo", text(64) + "\n\n" + text(66) + text(65), 5, 94, 125, 65);
            status_->setText(text(56));
            setFixedEnabled(true, true, false);
            break;
        case gui::VoiceOver: {
            title_->setText(text(15));
            // The replay button and its displays wake up when the narrator starts.
            addButton({1045, 10, 43, 0, 69, "\u275A\u275A"})->setEnabled(false);
            elapsed_ = addLabel("lblReplayElapsed", clockText(0), 58, 43, 72, 14);
            remaining_ = addLabel("lblReplayRemaining", clockText(0), 58, 59, 72, 14);
            auto* bar = new QProgressBar(this);
            bar->setObjectName("prgReplay");
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setTextVisible(false);
            bar->setGeometry(px(58), px(77), px(72), px(8));
            // The bar is added to face_ by hand, since addLabel builds labels only; clearFace then
            // removes it with the rest.
            face_.emplace_back(bar);
            progress_ = bar;
            for (QWidget* w : {static_cast<QWidget*>(elapsed_.data()), static_cast<QWidget*>(remaining_.data()),
                               static_cast<QWidget*>(bar)})
                w->hide();
            animation_ = addLabel("aniRecording", QString::fromUtf8("\u25CF REC"), 48, 110, 60, 14);
            animation_->setStyleSheet("color: #d00000; font-weight: bold;");
            // The recording mark stays hidden until setAnimation(true) makes it blink.
            animation_->hide();
            addButton({1047, 5, 161, 3, 4});
            addButton({1056, 48, 161, 27, 40});
            addButton({1061, 91, 161, 41, 42});
            setFixedEnabled(true, true, false);
            break;
        }
        // This face sets no title, so the previous face's title stays.
        case gui::Annotating:
            addLabel("lblHelp", text(72), 5, 54, 125, 65);
            addLabel("lblLine", {}, 5, 161, 125, 13);
            setFixedEnabled(false, false, false);
            break;
        case gui::Edit:
            title_->setText(text(302));
            addButton({1287, 5, 27, 15, 17});
            addButton({1372, 48, 27, 305, 307});
            addButton({1061, 91, 161, 308, 309});
            setFixedEnabled(true, true, true);
            break;
        case gui::Trimming:
            title_->setText(text(305));
            addLabel("lblHelp",
                     text(305) + "\nSelect entry and exit points in the player window and click the \"Trim\" button"
                                 " to create a new, trimmed video.\n\n",
                     5, 27, 125, 104);
            status_->setText("Click Trim " + text(346).trimmed());
            addButton({1061, 91, 161, 0, 309, "Back"});
            setFixedEnabled(true, true, false);
            break;
        case gui::SelectingWindow:
            title_->setText("Select window");
            {
                auto* cross = new CCrosshair(this);
                cross->setGeometry(px(5), px(27), px(125), px(36));
                cross->show();
                // Holding the crosshair in face_ means the next clearFace deletes it, and its
                // destructor drops the grab.
                face_.emplace_back(cross);
            }
            addLabel("lblHelp",
                     "1) Left-click on crosshairs and hold down mouse button\n\n2) Point to the window\n\n"
                     "3) Release the mouse button\n\nKeyboard: CTRL= resize (resizable) window, SHIFT=zoom to window",
                     5, 67, 125, 143);
            status_->setText(text(906));
            status_->setToolTip(text(906));
            setFixedEnabled(true, false, false);
            break;
        // An unknown state leaves the face empty, with the fixed buttons as they were.
        default:
            break;
    }
}

// ---- the Voice-over face ---------------------------------------------------------

std::int64_t CControlPad::now() const {
    // An injected clock takes precedence; otherwise milliseconds on the steady clock.
    if (ctx_.nowMs) return ctx_.nowMs();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QAbstractButton* CControlPad::faceButton(int id) const {
    for (const auto& w : face_) {
        // Entries already deleted are null QPointers; qobject_cast of null gives null, so they are
        // skipped.
        auto* b = qobject_cast<QAbstractButton*>(w.data());
        if (b && b->property("controlId").toInt() == id) return b;
    }
    return nullptr;
}

// Only the id, name and texts change; the position and the click connection stay, and the click
// reads the new id.
void CControlPad::swapButton(QAbstractButton* b, const Button& to) {
    b->setProperty("controlId", to.id);
    b->setObjectName(QString("btn%1").arg(to.id));
    b->setText(to.caption ? text(to.caption) : QString::fromUtf8(to.captionText ? to.captionText : ""));
    b->setToolTip(to.tooltip ? text(to.tooltip) : QString::fromUtf8(to.tooltipText ? to.tooltipText : ""));
}

void CControlPad::setAnimation(bool on) {
    // Faces without the recording mark ignore this.
    if (!animation_) return;
    if (on) {
        animation_->show();
        animationTimer_.start();
    } else {
        animationTimer_.stop();
        animation_->hide();
    }
}

bool CControlPad::voiceOverPressed(int id) {
    // Outside the Voice-over face every click goes on to controlPressed.
    if (shown_ != gui::VoiceOver) return false;
    QAbstractButton* b = faceButton(id);
    QAbstractButton* replay = faceButton(1045);
    // The replay button carries 1045 or 1046 depending on its last swap, so both are tried.
    if (!replay) replay = faceButton(1046);
    switch (id) {
        case 1047:
            // A second start is swallowed, so the recorder is started only once per face.
            if (voBegun_ || !b) return true;
            voBegun_ = true;
            voStartedMs_ = now();
            swapButton(b, {1048, 0, 0, 25, 75});
            setAnimation(true);
            emit actionRequested(59);
            if (replay) replay->setEnabled(true);
            for (QWidget* w : {static_cast<QWidget*>(elapsed_.data()), static_cast<QWidget*>(remaining_.data()),
                               static_cast<QWidget*>(progress_.data())})
                if (w) w->show();
            return true;
        case 1048:
            if (!b) return true;
            // The guard counts from the first start only; a resume does not restart it. Started at
            // 10000 ms, a press at 11500 is ignored and one at 12000 pauses.
            if (now() - voStartedMs_ < kVoiceOverPauseGuardMs) {
                logLine(5, "Less than 3s after start of playback");
                return true;
            }
            swapButton(b, {1049, 0, 0, 35, 36});
            setAnimation(false);
            if (replay) replay->setEnabled(false);
            emit actionRequested(61);
            return true;
        case 1049:
            if (!b) return true;
            swapButton(b, {1048, 0, 0, 25, 75});
            setAnimation(true);
            if (replay) replay->setEnabled(true);
            emit actionRequested(62);
            return true;
        // The replay button toggles between 1045 and 1046, emitting 63 and 64.
        case 1045:
            if (!b) return true;
            swapButton(b, {1046, 0, 0, 0, 69, "\u25B6"});
            emit actionRequested(63);
            return true;
        case 1046:
            if (!b) return true;
            swapButton(b, {1045, 0, 0, 0, 69, "\u275A\u275A"});
            emit actionRequested(64);
            return true;
        case 1056:
        case 1061:
            // Before the narrator started these are the face's plain Stop and Back.
            if (!voBegun_) return false;
            setAnimation(false);
            voBegun_ = false;
            // Once started, Stop and Back end the narration themselves (60 and 71) instead of
            // reaching the frame as controls.
            emit actionRequested(id == 1056 ? 60 : 71);
            return true;
        default: return false;
    }
}

void CControlPad::showPlayerTime(int t, bool elapsedLabel, bool remainingLabel) {
    // The bar moves only when the total is known and t lies in 0..total. In integer percent, 45 of
    // 180 gives 25.
    if (progress_ && total_ > 0 && t >= 0 && t <= total_) progress_->setValue(t * 100 / total_);
    if (elapsedLabel && elapsed_) elapsed_->setText(clockText(t));
    if (remainingLabel && remaining_) remaining_->setText(clockText(t));
}

void CControlPad::playerMessage(int message, int value) {
    switch (message) {
        case PlayerTime: showPlayerTime(value, true, true); break;
        case ProgressMaximum: showPlayerTime(value, false, false); break;
        case PlayerElapsed:
            elapsedValue_ = value;
            showPlayerTime(value, true, false);
            break;
        case PlayerRemaining:
            // The total is elapsed plus remaining, with negatives counted as 0. Elapsed 30 and
            // remaining 90 give 120, and the bar is redrawn at 30 * 100 / 120 = 25.
            total_ = std::max(0, elapsedValue_) + std::max(0, value);
            if (remaining_) remaining_->setText(clockText(value));
            // Before any PlayerElapsed on this face, elapsedValue_ is still 0 from clearFace.
            showPlayerTime(elapsedValue_, false, false);
            break;
        case PlayerFinished:
            // Whichever id the replay button carries, it is hidden.
            for (int id : {1045, 1046})
                if (QAbstractButton* b = faceButton(id)) b->hide();
            break;
        default: break;
    }
}

// Without the Voice-over face's displays these report 0 or an empty string.
int CControlPad::progress() const { return progress_ ? progress_->value() : 0; }
QString CControlPad::elapsedText() const { return elapsed_ ? elapsed_->text() : QString(); }
QString CControlPad::remainingText() const { return remaining_ ? remaining_->text() : QString(); }
