/*
 * Builds one of three dialogs over the same option pages: a tabbed sheet, a two-page wizard on a
 * stacked widget, or a single quick-pick page. Each page is wrapped by scrollable before it is
 * added. Moving between pages calls COptionPage::leave on the page being left, and a refusal keeps
 * or moves the dialog back to that page. finish runs leaveAll and accepts only when every shown
 * page agrees. tabs_ and stack_ stay null unless their kind built them, and currentPage, goTo and
 * updateWizardButtons test them to tell the kinds apart.
 */
#include "recorder/options/COptionsSheet.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

#include <QHBoxLayout>
#include <QShortcut>
#include <QVBoxLayout>

#include "recorder/Texts.h"
#include "recorder/options/CBasicOptionPage.h"
#include "recorder/options/CEnvironmentOptionPage.h"
#include "recorder/options/CLoginOptionPage.h"
#include "recorder/options/CRecordingOptionPage.h"

COptionsSheet::COptionsSheet(OptionContext& ctx, Kind kind, QWidget* parent)
    : QDialog(parent), ctx_(ctx), kind_(kind) {
    auto* top = new QVBoxLayout(this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // Buttons are not auto-default, so Enter in a field only clicks the one marked default.
    auto button = [&](const char* name, const QString& t) {
        auto* b = new QPushButton(t, this);
        b->setObjectName(name);
        b->setAutoDefault(false);
        buttons->addWidget(b);
        return b;
    };
    switch (kind_) {
        case Kind::Sheet: {
            setObjectName("dlgOptions");
            setWindowTitle(langText(ctx_.texts, 261));
            tabs_ = new QTabWidget(this);
            tabs_->setObjectName("tabOptions");
            // The scroll areas take ownership of the pages, while pages_ keeps them in tab order
            // for page(i).
            pages_ = {new CBasicOptionPage(ctx_, false), new CLoginOptionPage(ctx_), new CEnvironmentOptionPage(ctx_),
                      new CRecordingOptionPage(ctx_, false)};
            for (auto* p : pages_) tabs_->addTab(scrollable(p), p->title());
            top->addWidget(tabs_);
            // shownTab_ is the page that was in front before the change. That page is left first;
            // on refusal the index goes back with signals blocked, so this handler does not run
            // again for the revert.
            connect(tabs_, &QTabWidget::currentChanged, this, [this](int now) {
                if (now == shownTab_) return;
                if (!pages_[static_cast<std::size_t>(shownTab_)]->leave()) {
                    QSignalBlocker block(tabs_);
                    tabs_->setCurrentIndex(shownTab_);
                    return;
                }
                shownTab_ = now;
            });
            QPushButton* ok = button("btnOK", langText(ctx_.texts, 88));
            ok->setDefault(true);
            connect(ok, &QPushButton::clicked, this, &COptionsSheet::finish);
            connect(button("btnCancel", langText(ctx_.texts, 89)), &QPushButton::clicked, this, &QDialog::reject);
            break;
        }
        case Kind::Wizard: {
            setObjectName("dlgWizard");
            setWindowTitle("Lumora");
            stack_ = new QStackedWidget(this);
            // The wizard has only two pages, and the second is last, so Finish shows there.
            pages_ = {new CBasicOptionPage(ctx_, true), new CLoginOptionPage(ctx_)};
            for (auto* p : pages_) stack_->addWidget(scrollable(p));
            top->addWidget(stack_);
            back_ = button("btnBack", "< Back");
            next_ = button("btnNext", "Next >");
            finish_ = button("btnFinish", "Finish");
            // Back goes to the previous page without leaving the current one; Next leaves it
            // first, as goTo does.
            connect(back_, &QPushButton::clicked, this, [this] { goTo(currentPage() - 1); });
            connect(next_, &QPushButton::clicked, this, [this] { goTo(currentPage() + 1); });
            connect(finish_, &QPushButton::clicked, this, &COptionsSheet::finish);
            connect(button("btnCancel", langText(ctx_.texts, 89)), &QPushButton::clicked, this, &QDialog::reject);
            updateWizardButtons();
            break;
        }
        case Kind::QuickPick: {
            setObjectName("dlgQuickPick");
            setWindowTitle("Lumora");
            pages_ = {new CRecordingOptionPage(ctx_, true)};
            top->addWidget(scrollable(pages_[0]));
            QPushButton* ok = button("btnOK", langText(ctx_.texts, 88));
            ok->setDefault(true);
            connect(ok, &QPushButton::clicked, this, &COptionsSheet::finish);
            connect(button("btnCancel", langText(ctx_.texts, 89)), &QPushButton::clicked, this, &QDialog::reject);
            break;
        }
    }
    top->addLayout(buttons);
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(f1, &QShortcut::activated, this, [this] {
        // The quick-pick sheet always asks for help page 40; the other kinds ask for the help page
        // of the page in front.
        emit helpRequested(kind_ == Kind::QuickPick ? 40 : page(currentPage())->helpPage());
    });
}

// Returns the scroll area holding page, sized so the whole page fits when the screen allows.
QWidget* COptionsSheet::scrollable(QWidget* page) {
    // The recording page is taller than a 768-line screen: the page scrolls, the
    // sheet's buttons stay on the screen.
    auto* area = new QScrollArea(this);
    area->setObjectName(page->objectName() + "Scroll");
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(page);
    const QSize want = page->sizeHint();
    // Room left for the title bar, the tabs and the buttons row.
    constexpr int kChrome = 140;
    const QScreen* where = QGuiApplication::primaryScreen();
    // Without a primary screen the page's own height is used. Example: 1080 available lines give a
    // room of 940; a page wanting 1100 gets 940, and one wanting 150 is raised to 200.
    const int room = where ? where->availableGeometry().height() - kChrome : want.height();
    // The vertical bar's width is added so the page is not cut off when the bar appears.
    area->setMinimumSize(want.width() + area->verticalScrollBar()->sizeHint().width(),
                         std::max(200, std::min(want.height(), room)));
    return area;
}

// The quick-pick sheet has one page, so its current page is 0.
int COptionsSheet::currentPage() const {
    if (tabs_) return tabs_->currentIndex();
    if (stack_) return stack_->currentIndex();
    return 0;
}

// Returns false when i is outside 0..pageCount-1 or is already in front.
bool COptionsSheet::goTo(int i) {
    if (i < 0 || i >= pageCount() || i == currentPage()) return false;
    if (tabs_) {
        // In tab mode the currentChanged handler does the leave and may switch back, so success is
        // read from the index afterwards.
        tabs_->setCurrentIndex(i);
        return tabs_->currentIndex() == i;
    }
    if (!stack_) return false;
    // The wizard only leaves a page on forward moves; Back skips the check.
    if (i > currentPage() && !page(currentPage())->leave()) return false;
    stack_->setCurrentIndex(i);
    updateWizardButtons();
    return true;
}

void COptionsSheet::updateWizardButtons() {
    if (!stack_) return;
    const bool last = stack_->currentIndex() == pageCount() - 1;
    back_->setVisible(stack_->currentIndex() > 0);
    next_->setVisible(!last);
    finish_->setVisible(last);
}

// Leaving the page in front first means its refusal shows while that page is visible.
bool COptionsSheet::leaveAll() {
    // The page in front first, then any other page that was shown.
    const int now = currentPage();
    if (!page(now)->leave()) return false;
    for (int i = 0; i < pageCount(); ++i) {
        if (i == now || !page(i)->visited()) continue;
        if (!page(i)->leave()) {
            // Brings the refusing page forward; in tab mode this runs the change handler, which
            // leaves the front page again.
            goTo(i);
            return false;
        }
    }
    return true;
}

void COptionsSheet::finish() {
    // Cancel calls reject without leaving any page, but pages already left on a tab change have
    // written their settings by then.
    if (leaveAll()) accept();
}
