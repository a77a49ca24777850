#pragma once
// Basic options: start-up and desktop launchers, usage reports, the recordings
// folder, the language, and the sound (microphone device and volume, the desktop's
// sound, the test with its level meters).
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <string>
#include <vector>

#include "recorder/options/COptionPage.h"

class CLevelMeter;

class CBasicOptionPage : public COptionPage {
    Q_OBJECT
public:
    // The mixer's volume steps: the settings keep 0..65535, the slider 0..100.
    static constexpr int kVolumeStep = 655;

    CBasicOptionPage(OptionContext& ctx, bool wizard, QWidget* parent = nullptr);
    ~CBasicOptionPage() override;

    // The engine's levels during the sound test, for the page that is open (if any).
    static void showLevels(int mic, int desktop);
    // The sound choice's setting value for a combo index and back ("mic", "desktop", "both").
    static const char* soundSourceSetting(int index);
    static int soundSourceIndex(const std::string& setting);

    // The language choices: en-US, the file's translations, then LumLang_*.xml files.
    static QStringList languages(const CLanguageRes& texts, const std::string& folder);
    // The recording devices as the page lists them ("1:Built-in Microphone"), each
    // with its PulseAudio source name; the record start checks the stored choice
    // against this same list.
    struct Device {
        QString entry;
        std::string source;
    };
    static std::vector<Device> devices();
    // The stored device name keeps at most this many characters of its entry.
    static constexpr int kMaxDeviceName = 97;

protected:
    bool apply() override;

private:
    void setTexts();
    void fillDevices();
    void openMixer(bool setStoredVolume);
    void languageChosen(int index);
    void testMicrophone();
    int volumeValue() const;

    bool wizard_;
    bool connectedOnce_ = false;
    QCheckBox* startup_;
    QCheckBox* desktop_;
    QCheckBox* reports_;
    QCheckBox* mp4_ = nullptr;  // the wizard's offer of MP4
    QLineEdit* folder_;
    QPushButton* browse_;
    QComboBox* language_;
    QCheckBox* audio_;
    QComboBox* device_;
    QSlider* volume_;
    QPushButton* test_;
    QProgressBar* progress_;
    QComboBox* soundSource_;
    QSlider* desktopVolume_;
    CLevelMeter* meter_;
    std::vector<QLabel*> labels_;
    std::vector<std::string> sourceNames_;  // the sound server's name per entry
    bool mixerOpen_ = false;
};
