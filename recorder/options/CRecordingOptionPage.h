#pragma once
// The recording settings: format, quality, capture source, the detail switches,
// the recording and zoom sizes and the display mode while recording. The same
// class is the quick-pick page shown before a recording (fewer controls, and a
// list of presets on top).
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <vector>

#include "platform/DisplayMode.h"
#include "recorder/options/COptionPage.h"

class CRecordingOptionPage : public COptionPage {
    Q_OBJECT
public:
    // The size presets of both size groups.
    struct Size {
        int width, height;
    };
    static constexpr Size kSizes[4] = {{400, 240}, {640, 360}, {852, 480}, {1280, 720}};
    static int presetOf(int width, int height);
    // The zoom size in the recording size's shape: kept when the two shapes differ by
    // at most 2 %, else the zoom's width with the height the recording's shape gives.
    // Applied when the recording size changes and the zoom size was not picked too.
    static Size ZoomInShape(Size zoom, Size recording);
    // The quick picks 1..6.
    struct Preset {
        bool remote;
        int size;  // index into kSizes
        bool avi;
    };
    static constexpr Preset kPresets[6] = {{false, 1, false}, {false, 0, false}, {false, 0, false},
                                           {false, 2, false}, {false, 1, true},  {true, 1, false}};

    CRecordingOptionPage(OptionContext& ctx, bool quickPick, QWidget* parent = nullptr);

protected:
    bool apply() override;

private:
    void build();
    void showSettings();
    void applyPreset(int n);
    void sourceChanged();
    void modeChosen(int index);
    void setAutomaticQuality();
    void restoreDefaults();
    QRadioButton* radio(const char* name, const QString& text, int tooltip = 0);

    bool quickPick_;
    bool remote_ = false;  // the source while the page has no source buttons
    QRadioButton* flv_;
    QRadioButton* avi_;
    QRadioButton* mp4_;
    QRadioButton* automatic_;
    QRadioButton* manual_;
    QPushButton* settings_;
    QRadioButton* local_ = nullptr;
    QRadioButton* remoteButton_ = nullptr;
    QComboBox* driver_;
    QLineEdit* server_;
    QLineEdit* password_;
    QCheckBox* hwAccel_ = nullptr;
    QCheckBox* halo_ = nullptr;
    QCheckBox* typing_ = nullptr;
    QCheckBox* positionMap_ = nullptr;
    QCheckBox* ratio_ = nullptr;
    QCheckBox* showKeys_ = nullptr;
    QComboBox* quickPicks_ = nullptr;
    QComboBox* quickSound_ = nullptr;  // the quick picks' sound choice
    QRadioButton* rec_[4];
    QRadioButton* zoom_[4];
    QButtonGroup* recGroup_;
    QButtonGroup* zoomGroup_;
    QCheckBox* resize_;
    QComboBox* modes_;
    std::vector<platform::DisplayModeInfo> modeList_;
};
