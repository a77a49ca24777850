#pragma once
// The Control Pad: a small top-most tool window whose face follows the GUI
// state (title, a 3 x 3 grid of buttons with captions, a status line) and three
// fixed buttons (help, options, exit). It never takes the focus, so pressing
// its buttons leaves the window being recorded active.
//
// The frame drives it with the face protocol (setFace, setStatus, notify,
// countdown, showPad); a pressed control is reported with controlPressed().
#include <QLabel>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

class CLanguageRes;
class CLevelMeter;
class CStateMgr;
class QAbstractButton;
class QProgressBar;

class CControlPad : public QWidget {
    Q_OBJECT
public:
    // Face numbers as the frame sends them: the state in bits 0-11, bit 15 forces
    // a redraw, bits 16-31 carry the option (Message: odd shows Cancel too).
    static constexpr int kRedrawBit = 0x8000;
    static int faceWord(int state, int option = 0, bool redraw = false) {
        return (state & 0xFFF) | (redraw ? kRedrawBit : 0) | (option << 16);
    }

    // The recording device is set (the voice-over button's picture depends on it).
    struct Context {
        const CLanguageRes* texts = nullptr;
        const CStateMgr* states = nullptr;
        std::function<bool()> voiceOverReady;
        // Milliseconds on a steady clock (tests put in their own).
        std::function<std::int64_t()> nowMs;
    };

    // The player's displays (WM_APP messages of the pad).
    enum PlayerMessage : int {
        PlayerTime = 0x8009,       // t: bar t * 100 / total, both labels t
        ProgressMaximum = 0x800A,  // t: the bar
        PlayerElapsed = 0x800B,    // t: the bar and the elapsed label
        PlayerRemaining = 0x800C,  // t: the remaining label; the known total is elapsed + t
        PlayerFinished = 0x800D,   // the replay button goes
    };
    // The narrator may not pause sooner after starting: a pause this early
    // would leave nothing worth keeping.
    static constexpr std::int64_t kVoiceOverPauseGuardMs = 2000;

    explicit CControlPad(Context context, QWidget* parent = nullptr);

    void setFace(int word, const QString& text = {});
    void redrawFace() { setFace(faceWord(shown_, option_, true), message_); }
    void setStatus(const QString& text);
    void notify(const QString& text);
    // 3 starts the countdown face and freezes face changes; 2 and 1 follow; 0 ends it.
    void countdown(int digit);
    bool countingDown() const { return countdownDigit_ > 0; }
    void showPad(bool show);
    void playerMessage(int message, int value);
    // The recording's sound levels (0..100, -1: not recorded) and a source's silence
    // warning (empty: none); shown on the recording faces only.
    void setSoundLevels(int mic, int desktop);
    void setSoundWarning(int source, const QString& text);
    const CLevelMeter* levelMeter() const { return levels_; }

    // The player's displays as shown (tests).
    int progress() const;
    QString elapsedText() const;
    QString remainingText() const;
    int knownTotal() const { return total_; }
    // The Voice-over face's recorder was started (1047 pressed).
    bool voiceOverBegun() const { return voBegun_; }

    int shownFace() const { return shown_; }
    // Changes whenever another face (or another message) takes the pad's place;
    // a redraw of the same face keeps it. A question belongs to the face that asked it.
    std::uint64_t faceSerial() const { return faceSerial_; }
    int faceBeforeMessage() const { return beforeMessage_; }
    QString title() const { return title_->text(); }
    QString status() const { return status_->text(); }
    // The text of the Message or Error face.
    QString message() const { return message_; }
    // The caption of the countdown (empty when none runs).
    int countdownDigit() const { return countdownDigit_; }

signals:
    void controlPressed(int control);
    // The crosshair of the Selecting window face: pressed, dragged over the
    // screen (global position), released (select), or given up (Escape, a click outside the pad,
    // a right click during the drag).
    void crosshairPressed();
    void crosshairMoved(QPoint global);
    void crosshairReleased(QPoint global, bool shift, bool ctrl);
    void crosshairCancelled();
    // The window's close box: the frame stores the position and shows the mini bar.
    void closedByUser();
    // An action the pad queues itself (the voice-over buttons: 59-64, 60, 71).
    void actionRequested(int action);

protected:
    void closeEvent(class QCloseEvent* e) override;

private:
    struct Button {
        int id;
        int x, y;               // pad units (grid: x 5/48/91, y 27/94/161)
        int caption, tooltip;   // language texts; 0: use the literal
        const char* captionText = nullptr;
        const char* tooltipText = nullptr;
    };
    void build(int state, int option);
    void clearFace();
    QAbstractButton* addButton(const Button& b);
    QLabel* addLabel(const QString& name, const QString& text, int x, int y, int w, int h);
    void setFixedEnabled(bool help, bool options, bool exit);
    QString text(int n) const;
    static int px(int units);
    // The voice-over and replay buttons change in place; true when handled here.
    bool voiceOverPressed(int id);
    void swapButton(QAbstractButton* b, const Button& to);
    QAbstractButton* faceButton(int id) const;
    void setAnimation(bool on);
    void showPlayerTime(int t, bool elapsedLabel, bool remainingLabel);
    std::int64_t now() const;

    Context ctx_;
    QLabel* title_;
    QLabel* status_;
    CLevelMeter* levels_;
    QAbstractButton* help_;
    QAbstractButton* options_;
    QAbstractButton* exit_;
    std::vector<QPointer<QWidget>> face_;  // this face's buttons and labels
    QLabel* countdownLabel_ = nullptr;
    int shown_ = -1;
    int option_ = 0;
    std::uint64_t faceSerial_ = 0;
    int beforeMessage_ = 3;
    int countdownDigit_ = 0;
    bool zoomedWhenDrawn_ = false;
    QString message_;

    // The Voice-over face: recorder start, the recording animation, the replay displays.
    bool voBegun_ = false;
    std::int64_t voStartedMs_ = 0;
    QPointer<QLabel> animation_;
    QTimer animationTimer_;
    QPointer<QProgressBar> progress_;
    QPointer<QLabel> elapsed_;
    QPointer<QLabel> remaining_;
    int total_ = 0;
    int elapsedValue_ = 0;
};
