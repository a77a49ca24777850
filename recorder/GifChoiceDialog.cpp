/*
 * Two combo boxes whose item data carry the values: four widths plus a text-labelled entry with
 * data 0, and four frame rates. The defaults are indices into the arrays. maxWidth turns the 0
 * entry into a fixed largest width, and frameRate returns the rate's data unchanged. Both read the
 * current selection, so a caller reads them after exec returns Accepted.
 */
#include "recorder/GifChoiceDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>

namespace {

constexpr int kWidths[] = {320, 480, 640, 800};
// An index into kWidths, so it must stay below the array's length; the same holds for kDefaultRate
// and kRates.
constexpr int kDefaultWidth = 2;  // 640
constexpr int kRates[] = {5, 10, 15, 20};
constexpr int kDefaultRate = 1;   // 10

}  // namespace

GifChoiceDialog::GifChoiceDialog(const std::function<QString(int)>& text, QWidget* parent) : QDialog(parent) {
    setObjectName("dlgGif");
    setWindowTitle(text(1100));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* form = new QFormLayout(this);
    width_ = new QComboBox(this);
    width_->setObjectName("cmbGifWidth");
    for (int w : kWidths) width_->addItem(QString::number(w), w);
    // Data 0 marks the "as recorded" choice, told apart in maxWidth.
    width_->addItem(text(1105), 0);
    width_->setCurrentIndex(kDefaultWidth);
    rate_ = new QComboBox(this);
    rate_->setObjectName("cmbGifRate");
    for (int r : kRates) rate_->addItem(QString::number(r), r);
    rate_->setCurrentIndex(kDefaultRate);
    form->addRow(text(1101), width_);
    form->addRow(text(1102), rate_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("btnOK");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

int GifChoiceDialog::maxWidth() const {
    // "As recorded": the widest a GIF export takes.
    const int w = width_->currentData().toInt();
    // A listed width comes back as it is (640 gives 640); the 0 entry gives 1920.
    return w > 0 ? w : 1920;
}

int GifChoiceDialog::frameRate() const { return rate_->currentData().toInt(); }
