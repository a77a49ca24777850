#pragma once
// The three option dialogs: the options sheet (four tabs), the first-run wizard
// (Basic and Login with Next, Back and Finish) and the quick-pick sheet shown
// before a recording. Each page writes back when it is left; a page that
// refuses keeps the dialog where it is.
#include <QDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <vector>

#include "recorder/options/COptionPage.h"

class COptionsSheet : public QDialog {
    Q_OBJECT
public:
    enum class Kind { Sheet, Wizard, QuickPick };
    COptionsSheet(OptionContext& ctx, Kind kind, QWidget* parent = nullptr);

    COptionPage* page(int i) const { return pages_.at(static_cast<std::size_t>(i)); }
    int pageCount() const { return static_cast<int>(pages_.size()); }
    int currentPage() const;
    // Moves to page i as a person would (leaving the current one); false when refused.
    bool goTo(int i);

signals:
    // F1: the help book at this page.
    void helpRequested(int page);

private:
    QWidget* scrollable(QWidget* page);
    bool leaveAll();
    void finish();
    void updateWizardButtons();

    OptionContext& ctx_;
    Kind kind_;
    std::vector<COptionPage*> pages_;
    QTabWidget* tabs_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* finish_ = nullptr;
    int shownTab_ = 0;
};
