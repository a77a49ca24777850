#pragma once
// Environment options: the four hot keys, the skin, what shows at start and
// while recording, the countdown, and the quick picks.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>

#include "recorder/options/COptionPage.h"

class CEnvironmentOptionPage : public COptionPage {
    Q_OBJECT
public:
    // The hot-key list: F1..F12 then A..Z.
    static constexpr int kKeyEntries = 38;
    static int keyOfEntry(int i) { return i <= 11 ? 112 + i : 53 + i; }
    // Stored when no entry is chosen.
    static constexpr int kNoKey = 111;

    CEnvironmentOptionPage(OptionContext& ctx, QWidget* parent = nullptr);

protected:
    bool apply() override;

private:
    struct HotKeyRow {
        QComboBox* key;
        QCheckBox* shift;
        QCheckBox* ctrl;
        QCheckBox* alt;
    };
    HotKeyRow addHotKey(class QGridLayout* grid, int row, int label, int tooltip, const char* combo,
                        const char* shift, const char* ctrl, const char* alt, int setting);
    static int valueOf(const HotKeyRow& r);
    void hotKeysEnabled(bool on);

    HotKeyRow zoom_, zoomLock_, pause_, annotation_;
    QCheckBox* disableHotKeys_;
    QComboBox* skin_;
    QRadioButton* runBar_;
    QRadioButton* runMini_;
    QRadioButton* recBar_;
    QRadioButton* recTool_;
    QRadioButton* recMini_;
    QRadioButton* recNone_;
    QRadioButton* startPaused_;
    QRadioButton* countdown_;
    QRadioButton* neither_;
    QCheckBox* quickPicks_;
};
