/*
 * Builds the two recording dialogs. CRecordingOptionManual loads the frame rate and the quality
 * from CConfig into a spin box and a slider, and writes them back only through apply(), which the
 * OK button runs before accept(); Cancel leaves the config as the constructor left it. CCodecDlg
 * only shows a text, a link and OK/Cancel, so the caller reads its result from the dialog's exec
 * code.
 */
#include "recorder/options/RecordingDialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "common/config/CConfig.h"
#include "recorder/Texts.h"

CRecordingOptionManual::CRecordingOptionManual(CConfig& config, const CLanguageRes& texts, QWidget* parent)
    : QDialog(parent), config_(config) {
    setObjectName("dlg468");
    setWindowTitle("Lumora");
    auto* form = new QFormLayout(this);
    rate_ = new QSpinBox(this);
    rate_->setObjectName("spn1036");
    rate_->setRange(kMinRate, kMaxRate);
    rate_->setToolTip(langText(texts, 234));
    // frameRate is a string: text that atoi cannot read gives 0, which the clamp turns into 5, and
    // "20" becomes 15.
    rate_->setValue(std::clamp(std::atoi(config.frameRate.c_str()), kMinRate, kMaxRate));
    quality_ = new QSlider(Qt::Horizontal, this);
    quality_->setObjectName("sld1427");
    quality_->setRange(0, kSliderTop);
    // The slider runs opposite to the quantizer: maxQuantizer 10 shows at 22, and apply turns 22
    // back into lossy with 10. Lossless always shows at the top, whatever quantizer is stored.
    if (config.compression == "lossless") {
        quality_->setValue(kSliderTop);
    } else {
        // The clamp writes into the config itself, before OK or Cancel: a stored 40 becomes 32 and
        // shows at slider 0, while a negative one shows at 32, the lossless position.
        config.maxQuantizer = std::min(config.maxQuantizer, kSliderTop);
        quality_->setValue(kSliderTop - std::max(0, config.maxQuantizer));
    }
    auto* rateLabel = new QLabel(langText(texts, 211), this);
    rateLabel->setObjectName("lbl1356");
    auto* qualityLabel = new QLabel(langText(texts, 212), this);
    qualityLabel->setObjectName("lbl1357");
    form->addRow(rateLabel, rate_);
    form->addRow(qualityLabel, quality_);
    auto* help = new QLabel(langText(texts, 49), this);
    help->setObjectName("lbl1340");
    form->addRow(help);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(langText(texts, 88), QDialogButtonBox::AcceptRole)->setObjectName("btnOK");
    buttons->addButton(langText(texts, 89), QDialogButtonBox::RejectRole)->setObjectName("btnCancel");
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        apply();
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CRecordingOptionManual::apply() {
    config_.frameRate = std::to_string(rate_->value());
    const int p = quality_->value();
    // The top position is the only lossless one, and its quantizer is set to 1; slider 0 gives the
    // largest quantizer, 32.
    if (p >= kSliderTop) {
        config_.compression = "lossless";
        config_.maxQuantizer = 1;
    } else {
        config_.compression = "lossy";
        config_.maxQuantizer = kSliderTop - p;
    }
}

CCodecDlg::CCodecDlg(const CLanguageRes& texts, QWidget* parent) : QDialog(parent) {
    setObjectName("dlg432");
    setWindowTitle("Lumora");
    auto* box = new QVBoxLayout(this);
    auto* body = new QLabel(langText(texts, 320), this);
    body->setWordWrap(true);
    box->addWidget(body);
    // FFmpeg's HuffYUV decoder plays these files; its project page tells where to get it.
    auto* link = new QLabel("<a href=\"https://ffmpeg.org/download.html\">" + langText(texts, 321).toHtmlEscaped() +
                                "</a>",
                            this);
    link->setObjectName("lnk1387");
    link->setOpenExternalLinks(true);
    box->addWidget(link);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    box->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}
