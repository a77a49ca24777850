/*
 * Base for option pages. It holds the shared context, the title and help numbers, and whether the
 * page has been shown yet.
 */
#include "recorder/options/COptionPage.h"

#include <QMessageBox>

#include "recorder/Texts.h"

COptionPage::COptionPage(OptionContext& ctx, int titleText, int helpPage, QWidget* parent)
    : QWidget(parent), ctx_(ctx), titleText_(titleText), helpPage_(helpPage) {}

QString COptionPage::text(int n) const { return langText(ctx_.texts, n); }

QString COptionPage::title() const { return text(titleText_); }

// A page counts as visited once Qt first shows it; leave uses this to skip pages that never
// appeared.
void COptionPage::showEvent(QShowEvent* e) {
    visited_ = true;
    QWidget::showEvent(e);
}

// Pages never shown pass without apply, so their settings stay as they were.
bool COptionPage::leave() {
    if (!visited_) return true;
    return apply();
}

// Always returns false, so pages can write return refuse(n).
bool COptionPage::refuse(int textNumber) {
    QMessageBox box(QMessageBox::Warning, text(169), text(textNumber) + "\n\n", QMessageBox::Ok, this);
    box.setObjectName("dlgOptionsMessage");
    box.exec();
    return false;
}
