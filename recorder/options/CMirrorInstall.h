#pragma once
// The question asked before switching the damage-tracking capture ("mirror") on:
// OK switches it on, and "Don't ask again" stops the question for good.
#include <QDialog>

class QCheckBox;

class CMirrorInstall : public QDialog {
    Q_OBJECT
public:
    explicit CMirrorInstall(QWidget* parent = nullptr);
    bool dontAskAgain() const;

private:
    QCheckBox* dontAsk_;
};
