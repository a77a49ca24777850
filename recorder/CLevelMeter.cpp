/*
 * Builds a meter widget with two rows, microphone then desktop, each a slim bar, plus a small
 * caption label when any caption is given. setLevels passes both levels through layoutRow and
 * shows the whole widget only while some source has a level of 0 or more. setWarning replaces a
 * row's caption with red text. With bars only, it colours the bar red instead and puts the text in
 * the bar's tooltip. reset clears both warnings and then hides everything.
 */
#include "recorder/CLevelMeter.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

// A slim bar without text: green while the sound is moderate, the style's own
// colour otherwise is enough to read it at a glance.
QProgressBar* makeBar(QWidget* parent, const QString& name) {
    auto* b = new QProgressBar(parent);
    b->setObjectName(name);
    b->setRange(0, 100);
    b->setValue(0);
    b->setFormat("%v");
    b->setTextVisible(false);
    b->setFixedHeight(8);
    b->setStyleSheet("QProgressBar { border: 1px solid #888; background: #222; }"
                     "QProgressBar::chunk { background: #3c3; }");
    return b;
}

}  // namespace

CLevelMeter::CLevelMeter(const QString& names, const QString& micCaption, const QString& desktopCaption,
                         QWidget* parent)
    : QWidget(parent) {
    setObjectName("meter" + names);
    // Captions are made for both rows when either caption is non-empty, which keeps the rows
    // aligned. With both captions empty, r.caption stays null and every later step takes its
    // bars-only branch.
    const bool captions = !micCaption.isEmpty() || !desktopCaption.isEmpty();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    const QString suffix[2] = {"Mic", "Desktop"};
    const QString text[2] = {micCaption, desktopCaption};
    for (int i = 0; i < 2; ++i) {
        Row& r = rows_[i];
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(3);
        // The plain caption is kept so that setWarning can put it back once the warning is
        // cleared.
        r.captionText = text[i];
        if (captions) {
            r.caption = new QLabel(text[i], this);
            r.caption->setObjectName("lbl" + names + suffix[i]);
            QFont f = r.caption->font();
            f.setPointSizeF(f.pointSizeF() * 0.8);
            r.caption->setFont(f);
            r.caption->setFixedHeight(11);
            r.caption->setMinimumWidth(10);
            line->addWidget(r.caption);
        }
        r.bar = makeBar(this, "bar" + names + suffix[i]);
        line->addWidget(r.bar, 1);
        column->addLayout(line);
        // Every part starts hidden until setLevels reports a level.
        if (r.caption) r.caption->hide();
        r.bar->hide();
    }
    hide();
}

void CLevelMeter::layoutRow(Row& r, int level) {
    const bool shown = level >= 0;
    // Levels above 100 are clamped, so 130 shows as 100. A negative level keeps the last value but
    // hides the row.
    if (shown) r.bar->setValue(level > 100 ? 100 : level);
    if (r.caption) {
        r.caption->setVisible(shown);
        // A warning takes the whole row: it must be read, the bar can wait.
        r.bar->setVisible(shown && !r.warned);
    } else {
        r.bar->setVisible(shown);
    }
}

void CLevelMeter::setLevels(int mic, int desktop) {
    layoutRow(rows_[0], mic);
    layoutRow(rows_[1], desktop);
    setVisible(mic >= 0 || desktop >= 0);
}

void CLevelMeter::setWarning(int source, const QString& text) {
    // Only source 0 (mic) and source 1 (desktop) exist; any other value is ignored.
    if (source < 0 || source > 1) return;
    Row& r = rows_[source];
    r.warned = !text.isEmpty();
    if (r.caption) {
        r.caption->setText(r.warned ? text : r.captionText);
        r.caption->setStyleSheet(r.warned ? "color: #d00; font-weight: bold;" : QString());
        // The bar follows the caption's visibility, so clearing a warning on a hidden row does not
        // bring its bar up.
        r.bar->setVisible(!r.warned && r.caption->isVisible());
    } else {
        r.bar->setToolTip(text);
        r.bar->setStyleSheet(r.warned ? "QProgressBar { border: 1px solid #d00; background: #400; }"
                                        "QProgressBar::chunk { background: #3c3; }"
                                      : "QProgressBar { border: 1px solid #888; background: #222; }"
                                        "QProgressBar::chunk { background: #3c3; }");
    }
}

void CLevelMeter::reset() {
    // The warnings are cleared first, restoring captions and bar styles, and the -1 levels then
    // hide both rows and the widget.
    for (int i = 0; i < 2; ++i) setWarning(i, {});
    setLevels(-1, -1);
}
