/*
 * Asks whether to switch damage-tracking capture on and offers a "Don't ask again" box. OK and
 * Cancel close the dialog through accept and reject. The caller reads the answer from exec's
 * result and then reads the box through dontAskAgain.
 */
#include "recorder/options/CMirrorInstall.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

CMirrorInstall::CMirrorInstall(QWidget* parent) : QDialog(parent) {
    setObjectName("dlg431");
    setWindowTitle("Mirror Driver Installation");
    auto* box = new QVBoxLayout(this);
    auto* text = new QLabel(
        "Lumora records fastest when it follows the screen's changes (damage tracking) instead of copying the "
        "whole screen every time. Switch it on now?",
        this);
    text->setWordWrap(true);
    box->addWidget(text);
    dontAsk_ = new QCheckBox("Don't ask again", this);
    dontAsk_->setObjectName("chk1377");
    box->addWidget(dontAsk_);
    auto* working = new QLabel("Working. Please wait...", this);
    working->setObjectName("lbl1413");
    // Created hidden; nothing in this dialog shows it.
    working->hide();
    box->addWidget(working);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    box->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Valid as long as the dialog object exists, including after exec has returned.
bool CMirrorInstall::dontAskAgain() const { return dontAsk_->isChecked(); }
