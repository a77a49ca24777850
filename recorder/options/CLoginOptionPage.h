#pragma once
// Login options: the video-site account and the public-computer (kiosk) switch.
// The web-service account has no controls here: leaving the page empties it, so
// it takes its placeholders and is asked for when needed.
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
    QGroupBox* group_;
    QLineEdit* user_;
    QLineEdit* password_;
    QCheckBox* kiosk_;
};
