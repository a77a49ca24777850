/*
 * Shows and stores two name and password pairs and the kiosk switch held in CConfig. Empty values
 * are kept in the config as the placeholder strings CConfig::kNoUser and kNoPassword. shown turns
 * these placeholders back into empty fields, and apply turns empty fields back into placeholders.
 * kioskChanged greys the account fields while the kiosk box is ticked. apply checks both pairs
 * with refusalFor before writing, so a refused pair changes nothing.
 */
#include "recorder/options/CLoginOptionPage.h"

#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "common/config/CConfig.h"

namespace {

// A stored placeholder shows as an empty field.
QString shown(const std::string& value, const char* placeholder) {
    // Compares the whole stored string with the placeholder; any other value, including an empty
    // one, is shown as it is.
    return value == placeholder ? QString() : QString::fromStdString(value);
}

// Texts of the web service's account group.
constexpr int kServiceAccountTitle = 900;
constexpr int kServiceUserTip = 901;
constexpr int kServicePasswordTip = 902;

}  // namespace

CLoginOptionPage::CLoginOptionPage(OptionContext& ctx, QWidget* parent) : COptionPage(ctx, 231, 35, parent) {
    setObjectName("dlg425");
    auto* top = new QVBoxLayout(this);
    group_ = new QGroupBox(this);
    group_->setObjectName("grp1296");
    auto* form = new QFormLayout(group_);
    user_ = new QLineEdit(group_);
    user_->setObjectName("edt1007");
    // The typing limit here and apply's left() both keep each field to kMaxField characters.
    user_->setMaxLength(kMaxField);
    user_->setToolTip(text(100));
    password_ = new QLineEdit(group_);
    password_->setObjectName("edt1029");
    password_->setMaxLength(kMaxField);
    password_->setEchoMode(QLineEdit::Password);
    password_->setToolTip(text(101));
    auto* userLabel = new QLabel(text(94), group_);
    userLabel->setObjectName("lbl1298");
    auto* passwordLabel = new QLabel(text(95), group_);
    passwordLabel->setObjectName("lbl1300");
    form->addRow(userLabel, user_);
    form->addRow(passwordLabel, password_);
    top->addWidget(group_);

    serviceGroup_ = new QGroupBox(text(kServiceAccountTitle), this);
    serviceGroup_->setObjectName("grp1900");
    auto* serviceForm = new QFormLayout(serviceGroup_);
    serviceUser_ = new QLineEdit(serviceGroup_);
    serviceUser_->setObjectName("edt1901");
    serviceUser_->setMaxLength(kMaxField);
    serviceUser_->setToolTip(text(kServiceUserTip));
    servicePassword_ = new QLineEdit(serviceGroup_);
    servicePassword_->setObjectName("edt1902");
    servicePassword_->setMaxLength(kMaxField);
    servicePassword_->setEchoMode(QLineEdit::Password);
    servicePassword_->setToolTip(text(kServicePasswordTip));
    auto* serviceUserLabel = new QLabel(text(94), serviceGroup_);
    serviceUserLabel->setObjectName("lbl1903");
    auto* servicePasswordLabel = new QLabel(text(95), serviceGroup_);
    servicePasswordLabel->setObjectName("lbl1904");
    serviceForm->addRow(serviceUserLabel, serviceUser_);
    serviceForm->addRow(servicePasswordLabel, servicePassword_);
    top->addWidget(serviceGroup_);
    kiosk_ = new QCheckBox(text(173), this);
    kiosk_->setObjectName("chk1251");
    top->addWidget(kiosk_);
    auto* help = new QLabel(text(49), this);
    help->setObjectName("lbl1340");
    top->addWidget(help);
    top->addStretch(1);

    CConfig& c = ctx_.config;
    // This runs at construction, so opening the page with kiosk stored wipes both stored accounts
    // even if the dialog is then cancelled.
    if (c.kiosk) {
        // A public computer keeps no account.
        c.youtubeUsername = CConfig::kNoUser;
        c.youtubePwd = CConfig::kNoPassword;
        c.username = CConfig::kNoUser;
        c.logonPwd = CConfig::kNoPassword;
    }
    user_->setText(shown(c.youtubeUsername, CConfig::kNoUser));
    // A stored password is never shown: the field only says whether one is set.
    password_->setText(shown(c.youtubePwd, CConfig::kNoPassword));
    serviceUser_->setText(shown(c.username, CConfig::kNoUser));
    servicePassword_->setText(shown(c.logonPwd, CConfig::kNoPassword));
    kiosk_->setChecked(c.kiosk);
    // Sets the enabled state for the stored switch before the toggled signal is connected.
    kioskChanged(c.kiosk);
    connect(kiosk_, &QCheckBox::toggled, this, &CLoginOptionPage::kioskChanged);
}

void CLoginOptionPage::kioskChanged(bool on) {
    // The labels are found by the object names the constructor gave them, so those names must stay
    // as set there.
    for (QWidget* w : {static_cast<QWidget*>(user_), static_cast<QWidget*>(password_),
                       static_cast<QWidget*>(group_->findChild<QLabel*>("lbl1298")),
                       static_cast<QWidget*>(group_->findChild<QLabel*>("lbl1300"))})
        w->setEnabled(!on);
    serviceGroup_->setEnabled(!on);
    // Only the first group's title changes, between texts 171 and 93; the second group is only
    // greyed.
    group_->setTitle(text(on ? 171 : 93));
}

// A password needs a name and then at least 4 characters, while an empty password passes with any
// name. Example: name "" with password "abcd" gives 176; name "x" with password "abc" gives 177.
int CLoginOptionPage::refusalFor(const QString& user, const QString& password) {
    if (!password.isEmpty() && user.isEmpty()) return 176;
    // Characters as typed, not the bytes they take.
    if (!password.isEmpty() && password.size() < 4) return 177;
    return 0;
}

bool CLoginOptionPage::apply() {
    CConfig& c = ctx_.config;
    // Trims each field again to kMaxField so the stored strings stay within the field limit.
    const QString user = user_->text().left(kMaxField);
    const QString password = password_->text().left(kMaxField);
    const QString serviceUser = serviceUser_->text().left(kMaxField);
    const QString servicePassword = servicePassword_->text().left(kMaxField);
    // The first pair's refusal is shown first, and the second pair is checked only when the first
    // passes.
    if (const int refusal = refusalFor(user, password)) return refuse(refusal);
    if (const int refusal = refusalFor(serviceUser, servicePassword)) return refuse(refusal);
    c.username = serviceUser.toStdString();
    c.logonPwd = servicePassword.toStdString();
    c.youtubeUsername = user.toStdString();
    c.youtubePwd = password.toStdString();
    // Empty names and passwords are stored as their placeholders, which shown expects on the next
    // open.
    for (std::string* v : {&c.youtubeUsername, &c.username})
        if (v->empty()) *v = CConfig::kNoUser;
    for (std::string* v : {&c.youtubePwd, &c.logonPwd})
        if (v->empty()) *v = CConfig::kNoPassword;
    c.kiosk = kiosk_->isChecked();
    // Set on every successful apply, whatever the fields hold.
    c.youtubeDefault = true;
    return true;
}
