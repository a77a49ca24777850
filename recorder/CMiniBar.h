#pragma once
// The mini bar ("Mini Toolbar"): a thin top-most strip of buttons used while
// recording in place of the Control Pad. Like the pad it never takes the focus.
#include <QWidget>
#include <functional>

class CLanguageRes;
class CLevelMeter;
class CStateMgr;
class QToolButton;
class QLabel;

class CMiniBar : public QWidget {
    Q_OBJECT
public:
    struct Context {
        const CLanguageRes* texts = nullptr;
        const CStateMgr* states = nullptr;
        int pauseKey = 0;
    };
    explicit CMiniBar(Context ctx);

    // The face for a GUI state (5 recording, 8 paused, 11 annotating); the zoom
    // and lock buttons follow the flags.
    void setState(int state);
    void refresh() { setState(state_); }
    // Places the bar at (x, y) kept inside the screen's work area.
    void placeAt(int x, int y);
    // The recording's sound levels and silence warnings, as on the pad.
    void setSoundLevels(int mic, int desktop);
    void setSoundWarning(int source, const QString& text);

signals:
    void controlPressed(int control);
    // The user moved the bar: store its position.
    void moved(QPoint topLeft);

protected:
    void mousePressEvent(class QMouseEvent* e) override;
    void mouseMoveEvent(class QMouseEvent* e) override;
    void mouseReleaseEvent(class QMouseEvent* e) override;

private:
    QToolButton* button(const char* name);
    QString text(int n) const;
    Context ctx_;
    int state_ = 5;
    QToolButton* pause_;
    QToolButton* zoom_;
    QToolButton* lock_;
    QToolButton* annotate_;
    QToolButton* discard_;
    QToolButton* stop_;
    QToolButton* restore_;
    QToolButton* crosshair_;
    QLabel* annotation_;
    CLevelMeter* levels_;
    QPoint grab_;
    bool dragging_ = false;
};
