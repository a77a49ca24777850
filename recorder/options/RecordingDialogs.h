#pragma once
// The recording pages' two small dialogs: the manual quality (frame rate and the
// quality slider) and the notice about the lossless codec for AVI.
#include <QDialog>

class CConfig;
class CLanguageRes;
class QSlider;
class QSpinBox;

class CRecordingOptionManual : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMinRate = 5, kMaxRate = 15;  // frames a second the engine keeps up with
    static constexpr int kSliderTop = 32;              // the top position means lossless
    CRecordingOptionManual(CConfig& config, const CLanguageRes& texts, QWidget* parent = nullptr);
    // Writes the dialog's values (OK).
    void apply();

private:
    CConfig& config_;
    QSpinBox* rate_;
    QSlider* quality_;
};

class CCodecDlg : public QDialog {
    Q_OBJECT
public:
    CCodecDlg(const CLanguageRes& texts, QWidget* parent = nullptr);
};
