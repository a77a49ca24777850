#pragma once
// Save As GIF: how wide the pictures are and how many a second. A GIF of a whole
// screen at the recording's rate is many megabytes a second; the user picks.
#include <QComboBox>
#include <QDialog>
#include <functional>

class GifChoiceDialog : public QDialog {
    Q_OBJECT
public:
    // text: the program's language texts by number.
    GifChoiceDialog(const std::function<QString(int)>& text, QWidget* parent = nullptr);
    // The widest picture (0: as recorded) and the pictures per second chosen.
    int maxWidth() const;
    int frameRate() const;

private:
    QComboBox* width_;
    QComboBox* rate_;
};
