/*
 * A frameless, top-most tool window that never takes the focus, holding one row of tool buttons, a
 * hidden annotation label and a sound level meter. Each button's click emits controlPressed with
 * the number in its object name after "btn". setState rewrites the pause, zoom and lock buttons'
 * names, so the number a button emits follows its face. Texts come from the Context's language
 * resource and the zoom, lock and annotation flags from its state manager. A left-button drag
 * moves the bar and reports the final place through moved, and placeAt keeps a stored place inside
 * the primary screen's work area.
 */
#include "recorder/CMiniBar.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QToolButton>

#include "recorder/CLevelMeter.h"
#include "recorder/CStateMgr.h"
#include "recorder/KeySetting.h"
#include "recorder/Texts.h"

// The Context is held by value. Its texts and states pointers may be null: text() then gives a
// single space and every flag reads false.
CMiniBar::CMiniBar(Context ctx)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      ctx_(ctx) {
    setObjectName("dlg411");
    setWindowTitle("Lumora");
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 2, 2);
    row->setSpacing(2);
    pause_ = button("btn1214");
    zoom_ = button("btn1234");
    lock_ = button("btn1297");
    annotate_ = button("btn1299");
    annotate_->setText(text(33));
    annotate_->setToolTip(text(33));
    discard_ = button("btn1301");
    discard_->setText(text(23));
    discard_->setToolTip(text(24));
    stop_ = button("btn1295");
    stop_->setText(text(27));
    stop_->setToolTip(text(28));
    crosshair_ = button("btn1404");
    crosshair_->setText(QString::fromUtf8("\u271B"));
    crosshair_->setToolTip("Select a window to record");
    restore_ = button("btn1");
    restore_->setText(QString::fromUtf8("\u25A3"));
    restore_->setToolTip(text(610));
    annotation_ = new QLabel(this);
    annotation_->setObjectName("lblAnnotation");
    annotation_->hide();
    levels_ = new CLevelMeter("MiniSound", {}, {}, this);
    levels_->setFixedWidth(48);
    for (QWidget* w : {static_cast<QWidget*>(pause_), static_cast<QWidget*>(zoom_), static_cast<QWidget*>(lock_),
                       static_cast<QWidget*>(annotate_), static_cast<QWidget*>(discard_),
                       static_cast<QWidget*>(stop_), static_cast<QWidget*>(crosshair_),
                       static_cast<QWidget*>(restore_), static_cast<QWidget*>(annotation_),
                       static_cast<QWidget*>(levels_)})
        row->addWidget(w);
    // The bar opens with the Recording face (5), the same as state_'s default.
    setState(5);
}

void CMiniBar::setSoundLevels(int mic, int desktop) {
    const bool wasShown = levels_->isVisible();
    levels_->setLevels(mic, desktop);
    // Only a change in the meter's visibility resizes the bar, because setLevels may show or hide
    // the meter.
    if (wasShown != levels_->isVisible()) adjustSize();
}

void CMiniBar::setSoundWarning(int source, const QString& text) { levels_->setWarning(source, text); }

// Without a language resource every label and tooltip is a single space rather than an empty
// string.
QString CMiniBar::text(int n) const { return ctx_.texts ? langText(*ctx_.texts, n) : QString(" "); }

QToolButton* CMiniBar::button(const char* name) {
    auto* b = new QToolButton(this);
    b->setObjectName(name);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRaise(true);
    // mid(3) drops the "btn" prefix, so "btn1214" emits 1214 and the restore button's "btn1" emits
    // 1. The name is read at click time, so after setState renames pause_ to "btn1211" the same
    // button emits 1211.
    connect(b, &QToolButton::clicked, this, [this, b] {
        // The pause and zoom buttons change their number with their face.
        emit controlPressed(b->objectName().mid(3).toInt());
    });
    return b;
}

void CMiniBar::setState(int state) {
    state_ = state;
    // Only state 8 gives the paused face. Every other state, 11 included, shows the pause button's
    // normal face.
    const bool paused = state == 8;
    const bool annotating = state == 11;
    const bool zoomed = ctx_.states && ctx_.states->flag(1);
    const bool locked = ctx_.states && ctx_.states->flag(2);
    const QString key = keysetting::name(ctx_.pauseKey);
    pause_->setObjectName(paused ? "btn1211" : "btn1214");
    pause_->setText(text(paused ? 35 : 25));
    pause_->setToolTip(text(paused ? 35 : 25) + (key.isEmpty() ? QString() : " (" + key + ")"));
    zoom_->setObjectName(zoomed ? "btn1280" : "btn1234");
    zoom_->setText(text(zoomed ? 7 : 5));
    zoom_->setToolTip(text(zoomed ? 8 : 6));
    lock_->setObjectName(locked ? "btn1302" : "btn1297");
    lock_->setText(text(locked ? 31 : 29));
    lock_->setToolTip(text(locked ? 32 : 30));
    // While annotating, every button is disabled so that nothing on the bar can act on the
    // recording until annotation ends.
    for (QToolButton* b : {pause_, zoom_, lock_, annotate_, discard_, stop_, crosshair_, restore_})
        b->setEnabled(!annotating);
    // When paused, annotate is enabled only if flag 0 is set. In other non-annotating states the
    // loop above leaves it enabled.
    if (paused) annotate_->setEnabled(ctx_.states && ctx_.states->flag(0));
    annotation_->setVisible(annotating);
    // section keeps text 72 up to its first full stop, so a text "A. B" shows as "Esc = A".
    if (annotating) annotation_->setText("Esc = " + text(72).section('.', 0, 0));
    // The texts just set change the button widths, so the bar is resized to fit them.
    adjustSize();
}

void CMiniBar::placeAt(int x, int y) {
    const QScreen* s = QGuiApplication::primaryScreen();
    // With no primary screen, a 1024x768 area at the origin stands in for the work area.
    const QRect area = s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
    adjustSize();
    // A negative coordinate means no stored place, so the bar goes to the top middle.
    if (x < 0 || y < 0) {
        // First use: top middle, out of the way of most work.
        x = area.center().x() - width() / 2;
        y = area.top() + 1;
    }
    // Clamped so the right edge stays inside. With area.left() 0, area.right() 1919 and a width of
    // 300, x = 1700 becomes min(1700, 1619) = 1619. With a bar wider than the area, the min wins
    // and the bar starts left of the area.
    x = std::min(std::max(x, area.left()), area.right() - width());
    // One pixel is kept free below the top and above the bottom of the work area.
    y = std::min(std::max(y, area.top() + 1), area.bottom() - height() - 1);
    move(x, y);
}

void CMiniBar::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    dragging_ = true;
    // grab_ is the press point inside the widget, so during the drag the same point of the bar
    // stays under the cursor.
    grab_ = e->position().toPoint();
}

void CMiniBar::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_) move(e->globalPosition().toPoint() - grab_);
}

void CMiniBar::mouseReleaseEvent(QMouseEvent*) {
    if (!dragging_) return;
    dragging_ = false;
    // moved is emitted once per drag, on release, and only if a left press started that drag.
    emit moved(pos());
}
