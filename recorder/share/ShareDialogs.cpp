/*
 * Builds the sharing dialogs: the kiosk account prompt, the file dialog for an upload or a mail
 * share, the upload-complete dialog and the error-report dialog. Each constructor lays out its
 * widgets and wires its buttons. The callers run exec() and then read the typed values through
 * apply(), result(), comment() or replyTo(). CShareFileDialog holds back its OK until check()
 * passes, and it reports each problem in a warning box.
 */
#include "recorder/share/ShareDialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "common/config/CConfig.h"
#include "engine/net/VideoSite.h"
#include "recorder/Texts.h"
#include "recorder/share/ShareChecks.h"

namespace {

// Character limits enforced through setMaxLength on the fields. kMaxPath also cuts the address
// shown in the upload-complete dialog.
constexpr int kMaxPath = 1000, kMaxTitle = 45, kMaxDescription = 255, kMaxTags = 500, kMaxAccountField = 100;

// Cancel is wired to reject here, but OK's accepted signal is left to each caller, so
// CShareFileDialog can run its checks before accepting.
QDialogButtonBox* okCancel(QDialog* d, const CLanguageRes& texts) {
    auto* b = new QDialogButtonBox(d);
    b->addButton(langText(texts, 88), QDialogButtonBox::AcceptRole)->setObjectName("btnOK");
    b->addButton(langText(texts, 89), QDialogButtonBox::RejectRole)->setObjectName("btnCancel");
    QObject::connect(b, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return b;
}

}  // namespace

CKioskPrompt::CKioskPrompt(const CLanguageRes& texts, QWidget* parent) : QDialog(parent) {
    setObjectName("dlg369");
    setWindowTitle(langText(texts, 91));
    auto* box = new QVBoxLayout(this);
    auto* group = new QGroupBox(langText(texts, 93), this);
    group->setObjectName("grp1319");
    auto* form = new QFormLayout(group);
    user_ = new QLineEdit(group);
    user_->setObjectName("edt1007");
    user_->setMaxLength(kMaxAccountField);
    user_->setPlaceholderText(langText(texts, 100));
    password_ = new QLineEdit(group);
    password_->setObjectName("edt1029");
    password_->setMaxLength(kMaxAccountField);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(langText(texts, 101));
    form->addRow(langText(texts, 94), user_);
    form->addRow(langText(texts, 95), password_);
    box->addWidget(group);
    auto* hint = new QLabel(langText(texts, 97), this);
    hint->setObjectName("lbl1318");
    hint->setWordWrap(true);
    box->addWidget(hint);
    auto* buttons = okCancel(this, texts);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    box->addWidget(buttons);
}

// Clears the service log-on name and password and puts the typed account into the video site
// fields of the given settings. The fields are read as they stand, so call it after exec() was
// accepted.
void CKioskPrompt::apply(CConfig& config) const {
    config.username.clear();
    config.logonPwd.clear();
    config.youtubeUsername = user_->text().toStdString();
    config.youtubePwd = password_->text().toStdString();
}

CShareFileDialog::CShareFileDialog(bool mail, const CLanguageRes& texts, const CConfig& config, const QString& latest,
                                   std::function<int(const QString&)> lengthOf, QWidget* parent)
    : QDialog(parent), mail_(mail), texts_(texts), config_(config), latest_(latest), lengthOf_(std::move(lengthOf)) {
    setObjectName(mail ? "dlg469" : "dlg350");
    setWindowTitle(mail ? QString("LumMail") : text(116));
    auto* box = new QVBoxLayout(this);
    if (mail) {
        auto* intro = new QLabel(text(372), this);
        intro->setObjectName("lbl1334");
        intro->setWordWrap(true);
        box->addWidget(intro);
    }
    auto* group = new QGroupBox(text(117), this);
    group->setObjectName("grp1333");
    auto* g = new QFormLayout(group);
    useLatest_ = new QRadioButton(text(118), group);
    useLatest_->setObjectName("rad1013");
    useOther_ = new QRadioButton(text(119), group);
    useOther_->setObjectName("rad1221");
    path_ = new QLineEdit(group);
    path_->setObjectName("edt1218");
    path_->setMaxLength(kMaxPath);
    browse_ = new QPushButton(text(121), group);
    browse_->setObjectName("btn1220");
    g->addRow(useLatest_);
    g->addRow(useOther_);
    g->addRow(path_, browse_);
    box->addWidget(group);
    auto* form = new QFormLayout;
    title_ = new QLineEdit(this);
    title_->setObjectName("edt1002");
    title_->setMaxLength(kMaxTitle);
    title_->setPlaceholderText(text(127));
    form->addRow(text(mail ? 142 : 123), title_);
    if (mail) {
        // A default subject: the recording's name and the time it is sent.
        const QDateTime now = QDateTime::currentDateTime();
        title_->setText(text(282) + now.toString(" (hh:mm MM/dd/yyyy)"));
    } else {
        // Description and tags are created only in upload mode. In mail mode they are absent, and
        // check() and result() test the pointers before use.
        description_ = new QLineEdit(this);
        description_->setObjectName("edt1021");
        description_->setMaxLength(kMaxDescription);
        description_->setPlaceholderText(text(127));
        tags_ = new QLineEdit(this);
        tags_->setObjectName("edt1027");
        tags_->setMaxLength(kMaxTags);
        tags_->setPlaceholderText(text(127));
        form->addRow(text(124), description_);
        form->addRow(text(125), tags_);
        const bool account = net::isVideoSiteAccount(config_.youtubeUsername, config_.youtubePwd);
        const bool videoSite = account && config_.youtubeDefault;
        // check() runs the length check only when lengthOf_ is set, so clearing it here skips the
        // video site's limit when the share will not go there by default.
        if (!videoSite) lengthOf_ = {};
        // Without an account the share goes to the web service alone; the note says so.
        auto* note = new QLabel(account ? QString() : text(122), this);
        note->setObjectName("lbl1384");
        note->setWordWrap(true);
        form->addRow(note);
    }
    box->addLayout(form);
    auto* help = new QLabel(text(49), this);
    help->setObjectName("lbl1340");
    box->addWidget(help);
    auto* buttons = okCancel(this, texts_);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (check()) accept();
    });
    box->addWidget(buttons);

    // The latest recording is offered only when one exists and alternateEncoding is off. Otherwise
    // the latest option is disabled and the other-file choice starts checked.
    const bool latestUsable = !latest_.isEmpty() && !config_.alternateEncoding;
    useLatest_->setEnabled(latestUsable);
    (latestUsable ? useLatest_ : useOther_)->setChecked(true);
    // Called once by hand because the toggled connection below is made after the initial
    // setChecked.
    refreshChoice();
    // Both radio buttons share one parent and are auto-exclusive, so toggled fires here whichever
    // of them the person picks.
    connect(useLatest_, &QRadioButton::toggled, this, [this] { refreshChoice(); });
    connect(browse_, &QPushButton::clicked, this, [this] {
        const QString f = QFileDialog::getOpenFileName(this, text(121), QString::fromStdString(config_.lumfolder),
                                                       "Lum files (*.FLV *.flv *.MP4 *.mp4)", nullptr,
                                                       QFileDialog::DontUseNativeDialog);
        // A cancelled file dialog returns an empty name and leaves the previous path untouched.
        if (f.isEmpty()) return;
        path_->setText(f);
        // If the latest recording was chosen before, checking useOther_ re-enables the path field
        // through refreshChoice.
        useOther_->setChecked(true);
    });
}

QString CShareFileDialog::text(int n) const { return langText(texts_, n); }

// Choosing the latest recording empties and disables the path field and its browse button.
// Choosing another file enables both.
void CShareFileDialog::refreshChoice() {
    const bool other = useOther_->isChecked();
    if (!other) path_->clear();
    path_->setEnabled(other);
    browse_->setEnabled(other);
}

// The share dialog is hidden while the warning is up and shown again afterwards.
void CShareFileDialog::message(const QString& t) {
    hide();
    QMessageBox box(QMessageBox::Warning, "Lumora", t, QMessageBox::Ok);
    box.setObjectName("dlgShareMessage");
    box.exec();
    show();
}

// Runs the checks in a fixed order and stops at the first failure: the path when another file is
// chosen, then the title, the size, the video-site length in upload mode, and the tags. A file
// that does not exist counts as zero bytes here.
bool CShareFileDialog::check() {
    const bool other = useOther_->isChecked();
    const QString file = other ? path_->text() : latest_;
    if (other && path_->text().isEmpty()) {
        message(text(143) + "\n\n");
        return false;
    }
    if (title_->text().isEmpty()) {
        message(text(144) + "\n\n");
        return false;
    }
    const QFileInfo info(file);
    const std::uint64_t size = info.exists() ? static_cast<std::uint64_t>(info.size()) : 0;
    // The limit is exclusive: exactly 104857600 bytes is refused and printed as 100 MB.
    if (size >= sharecheck::kMaxBytes) {
        message(text(146) + " " + QString::fromStdString(sharecheck::megabytes(size)) + " " + text(147));
        return false;
    }
    if (!mail_ && lengthOf_) {
        const int seconds = lengthOf_(file);
        // Only a length above kMaxVideoSiteSeconds is refused: 599 seconds passes and 600 does
        // not.
        if (seconds > sharecheck::kMaxVideoSiteSeconds) {
            message(text(347) + "\n\n");
            return false;
        }
    }
    if (tags_) {
        switch (sharecheck::checkTags(tags_->text().toStdString())) {
            case sharecheck::Tags::Unbalanced: message(text(349) + "\n\n"); return false;
            case sharecheck::Tags::TooLong:
                message(text(348) + " " + QString::number(sharecheck::kMaxTag) + ".\n\n");
                return false;
            case sharecheck::Tags::Ok: break;
        }
    }
    return true;
}

CShareFileDialog::Result CShareFileDialog::result() const {
    Result r;
    // Takes the file from the same choice check() used, so the accepted values match what was
    // checked.
    r.file = useOther_->isChecked() ? path_->text() : latest_;
    r.title = title_->text();
    if (description_) r.description = description_->text();
    if (tags_) r.tags = tags_->text();
    return r;
}

CUploadCompleteDlg::CUploadCompleteDlg(const CLanguageRes& texts, const QString& address, bool invited,
                                       QWidget* parent)
    : QDialog(parent) {
    setObjectName("dlg351");
    setWindowTitle(langText(texts, 111));
    auto* box = new QVBoxLayout(this);
    auto* label = new QLabel(langText(texts, invited ? 113 : 112), this);
    label->setObjectName("lbl1235");
    label->setWordWrap(true);
    box->addWidget(label);
    auto* field = new QLineEdit(address.left(kMaxPath), this);
    field->setObjectName("edt1003");
    field->setReadOnly(true);
    box->addWidget(field);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* copy = buttons->addButton(langText(texts, 115), QDialogButtonBox::ActionRole);
    copy->setObjectName("btn1222");
    QPushButton* open = buttons->addButton(langText(texts, 635), QDialogButtonBox::ActionRole);
    open->setObjectName("btnOpen");
    QPushButton* close = buttons->addButton(langText(texts, 114), QDialogButtonBox::RejectRole);
    close->setObjectName("btn1237");
    // Copies the field's text, which is the address cut to kMaxPath characters.
    connect(copy, &QPushButton::clicked, this, [field] { QApplication::clipboard()->setText(field->text()); });
    // Only web addresses go to the browser: the text came from the service.
    const QUrl url(address, QUrl::StrictMode);
    open->setEnabled(url.isValid() && (url.scheme() == "http" || url.scheme() == "https"));
    // The parsed address is captured by value. When it is not a web address, the button is
    // disabled instead of the click being checked.
    connect(open, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
    // Close is connected to accept directly. The button box's rejected signal is not connected in
    // this dialog.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    box->addWidget(buttons);
}

// Shows the error text and collects a free comment and a reply address, neither with a length
// limit. The caller reads both through comment() and replyTo() after exec().
CUploadErrorInfoDlg::CUploadErrorInfoDlg(const CLanguageRes& texts, const QString& error, QWidget* parent)
    : QDialog(parent) {
    setObjectName("dlg430");
    setWindowTitle(langText(texts, 313));
    auto* box = new QVBoxLayout(this);
    auto* err = new QLabel(error, this);
    err->setObjectName("lbl1379");
    err->setWordWrap(true);
    box->addWidget(err);
    comment_ = new QTextEdit(this);
    comment_->setObjectName("edt1378");
    box->addWidget(comment_);
    replyTo_ = new QLineEdit(this);
    replyTo_->setObjectName("edt1381");
    box->addWidget(replyTo_);
    auto* buttons = okCancel(this, texts);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    box->addWidget(buttons);
}

QString CUploadErrorInfoDlg::comment() const { return comment_->toPlainText(); }
QString CUploadErrorInfoDlg::replyTo() const { return replyTo_->text(); }
