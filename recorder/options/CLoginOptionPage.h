#pragma once
// Login options: the video-site account, the web service's own account and the
// public-computer (kiosk) switch. Both accounts are stored the same way: an empty
// field stores the placeholders, a stored password is never shown.
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>

#include "recorder/options/COptionPage.h"

class CLoginOptionPage : public COptionPage {
    Q_OBJECT
public:
    static constexpr int kMaxField = 100;
    CLoginOptionPage(OptionContext& ctx, QWidget* parent = nullptr);

protected:
    bool apply() override;

private:
    void kioskChanged(bool on);
    // The name and password pair's checks: 0, or the text id of the refusal.
    static int refusalFor(const QString& user, const QString& password);
    QGroupBox* group_;
    QLineEdit* user_;
    QLineEdit* password_;
    QGroupBox* serviceGroup_;
    QLineEdit* serviceUser_;
    QLineEdit* servicePassword_;
    QCheckBox* kiosk_;
};
