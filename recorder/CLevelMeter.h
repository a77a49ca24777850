#pragma once
// Level meters for the recording's sound sources, a bar per source that is recorded:
// on the Control Pad with a caption (which turns into the silence warning), on the
// mini bar as two slim bars. The levels are on the engine's meter scale, 0..100.
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;

class CLevelMeter : public QWidget {
    Q_OBJECT
public:
    // names: the prefix of the parts' object names ("Sound" gives barSoundMic,
    // lblSoundMic, ...); captions empty: bars only.
    CLevelMeter(const QString& names, const QString& micCaption, const QString& desktopCaption,
                QWidget* parent = nullptr);

    // -1: the source is not recorded (its row goes). Shows the meter when any is.
    void setLevels(int mic, int desktop);
    // The warning in place of a source's caption (red); empty: the caption again.
    void setWarning(int source, const QString& text);
    // Back to nothing shown (a recording ended).
    void reset();

private:
    struct Row {
        QLabel* caption = nullptr;
        QProgressBar* bar = nullptr;
        QString captionText;
        bool warned = false;
    };
    void layoutRow(Row& r, int level);
    Row rows_[2];
};
