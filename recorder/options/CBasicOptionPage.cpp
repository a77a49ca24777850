/*
 * Builds the basic options page and moves values between its widgets and CConfig. The constructor
 * lays out the widgets, loads the settings and wires the signals. setTexts() sets every caption
 * and runs again when a language is chosen, and apply() writes the widgets back. fillDevices()
 * lists the sound sources, and openMixer() reads the chosen one's volume, which decides whether
 * the slider and the test button are usable. During the sound test, the engine's levels reach the
 * open page through the static showLevels() and livePage.
 */
#include "recorder/options/CBasicOptionPage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/folders/CSpecialFolders.h"
#include "common/lang/CLanguageRes.h"
#include "platform/AudioSources.h"
#include "recorder/CLevelMeter.h"
#include "recorder/Texts.h"

namespace {

// The microphone test records 3 s, then plays it back: the bar runs twice.
constexpr int kTestMs = 3000;
// Each run shows 31 values (0..30) at 100 ms apiece, about 3.1 s, matching kTestMs.
constexpr int kProgressSteps = 30;
constexpr int kProgressStepMs = 100;
constexpr int kBetweenRunsMs = 200;
constexpr int kMaxFolder = 500, kMaxLanguage = 9;

// Timers and other events keep running, but user input is held back until the wait ends.
void pauseFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

QStringList CBasicOptionPage::languages(const CLanguageRes& texts, const std::string& folder) {
    // en-US is index 0, which the constructor falls back to; culture(i) is read from 1 until the
    // first empty answer.
    QStringList out{"en-US"};
    for (int i = 1;; ++i) {
        const std::string c = texts.culture(i);
        if (c.empty()) break;
        out << QString::fromStdString(c);
    }
    const QString dir = QString::fromStdString(folder.empty() ? CSpecialFolders::instance().dataFolder() : folder);
    for (const QString& f : QDir(dir).entryList({"LumLang_*.xml"}, QDir::Files, QDir::Name))
        out << f.mid(8, 5);
    return out;
}

CBasicOptionPage::CBasicOptionPage(OptionContext& ctx, bool wizard, QWidget* parent)
    : COptionPage(ctx, 148, 32, parent), wizard_(wizard) {
    setObjectName("dlg261");
    auto* grid = new QGridLayout(this);
    // Labels are kept in labels_ so that setTexts() can find them again by object name.
    auto label = [&](const char* name) {
        auto* l = new QLabel(this);
        l->setObjectName(name);
        l->setWordWrap(true);
        labels_.push_back(l);
        return l;
    };
    auto check = [&](const char* name) {
        auto* c = new QCheckBox(this);
        c->setObjectName(name);
        return c;
    };
    grid->addWidget(label("lbl1342"), 0, 0, 1, 3);
    startup_ = check("chk1015");
    desktop_ = check("chk1236");
    reports_ = check("chk1375");
    grid->addWidget(startup_, 1, 0, 1, 3);
    grid->addWidget(desktop_, 2, 0, 1, 3);
    grid->addWidget(reports_, 3, 0, 1, 3);
    grid->addWidget(label("lbl1346"), 4, 0);
    folder_ = new QLineEdit(this);
    folder_->setObjectName("edt1034");
    folder_->setMaxLength(kMaxFolder);
    grid->addWidget(folder_, 4, 1);
    browse_ = new QPushButton(this);
    browse_->setObjectName("btn1035");
    grid->addWidget(browse_, 4, 2);
    grid->addWidget(label("lbl1370"), 5, 0);
    language_ = new QComboBox(this);
    language_->setObjectName("cmb1367");
    grid->addWidget(language_, 5, 1, 1, 2);
    grid->addWidget(label("lbl1343"), 6, 0, 1, 3);
    audio_ = check("chk1062");
    grid->addWidget(audio_, 7, 0, 1, 3);
    grid->addWidget(label("lbl1345"), 8, 0);
    device_ = new QComboBox(this);
    device_->setObjectName("cmb1063");
    grid->addWidget(device_, 8, 1, 1, 2);
    grid->addWidget(label("lbl1344"), 9, 0);
    volume_ = new QSlider(Qt::Horizontal, this);
    volume_->setObjectName("sld1257");
    volume_->setTickInterval(10);
    volume_->setTickPosition(QSlider::TicksBelow);
    volume_->setRange(0, 100);
    grid->addWidget(volume_, 9, 1);
    test_ = new QPushButton(this);
    test_->setObjectName("btn1263");
    grid->addWidget(test_, 9, 2);
    progress_ = new QProgressBar(this);
    progress_->setObjectName("prg1259");
    progress_->setRange(0, kProgressSteps);
    progress_->setValue(0);
    grid->addWidget(progress_, 10, 1, 1, 2);
    grid->addWidget(label("lblSoundSource"), 11, 0);
    soundSource_ = new QComboBox(this);
    soundSource_->setObjectName("cmbSoundSource");
    grid->addWidget(soundSource_, 11, 1, 1, 2);
    grid->addWidget(label("lblDesktopVolume"), 12, 0);
    desktopVolume_ = new QSlider(Qt::Horizontal, this);
    desktopVolume_->setObjectName("sldDesktopVolume");
    desktopVolume_->setTickInterval(10);
    desktopVolume_->setTickPosition(QSlider::TicksBelow);
    desktopVolume_->setRange(0, 100);
    grid->addWidget(desktopVolume_, 12, 1);
    meter_ = new CLevelMeter("TestSound", text(1050), text(1051), this);
    grid->addWidget(meter_, 13, 1, 1, 2);
    grid->addWidget(label("lbl1340"), 14, 0, 1, 3);
    grid->setRowStretch(15, 1);
    // Only the wizard offers MP4; elsewhere mp4_ stays null, and apply() leaves mp4Recording
    // alone.
    if (wizard_) {
        mp4_ = check("chkMp4");
        mp4_->setText(text(1001));
        mp4_->setToolTip(text(1002));
        mp4_->setChecked(ctx_.config.mp4Recording);
        grid->addWidget(mp4_, 16, 0, 1, 3);
    }

    const CConfig& c = ctx_.config;
    startup_->setChecked(c.runFromStartup);
    desktop_->setChecked(c.desktopShortcut);
    reports_->setChecked(c.improveZib);
    folder_->setText(QString::fromStdString(c.lumfolder));
    const QStringList langs = languages(ctx_.texts, ctx_.languageFolder);
    language_->addItems(langs);
    const int sel = langs.indexOf(QString::fromStdString(c.languagePref));
    language_->setCurrentIndex(sel < 0 ? 0 : sel);
    audio_->setChecked(c.recordAudio);
    // The three items get their texts in setTexts(); their order (mic, desktop, both) must match
    // soundSourceSetting() and soundSourceIndex().
    for (int i = 0; i < 3; ++i) soundSource_->addItem(QString());
    soundSource_->setCurrentIndex(soundSourceIndex(c.soundSource));
    // Settings hold 0..65535: 65535 or more shows 100, and 32750 / 655 shows 50.
    desktopVolume_->setValue(c.desktopVolume >= 65535 ? 100 : c.desktopVolume / kVolumeStep);
    // Desktop volume matters only when the desktop is recorded, that is, for any source but mic.
    desktopVolume_->setEnabled(c.recordAudio && c.soundSource != "mic");
    soundSource_->setEnabled(c.recordAudio);
    // When there are no devices, fillDevices() unchecks and disables audio_, overriding the stored
    // recordAudio.
    fillDevices();
    setTexts();

    connect(browse_, &QPushButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(this, text(167), folder_->text(),
                                                              QFileDialog::DontUseNativeDialog);
        if (dir.isEmpty()) return;
        // The chosen folder goes into the config at once, before apply() runs.
        ctx_.config.lumfolder = dir.toStdString();
        folder_->setText(dir);
    });
    connect(language_, &QComboBox::activated, this, &CBasicOptionPage::languageChosen);
    // Index 0 is the microphone alone, so the desktop volume is switched off there.
    connect(soundSource_, &QComboBox::currentIndexChanged, this, [this](int i) {
        desktopVolume_->setEnabled(audio_->isChecked() && i != 0);
    });
    connect(audio_, &QCheckBox::toggled, this, [this](bool on) {
        soundSource_->setEnabled(on);
        desktopVolume_->setEnabled(on && soundSource_->currentIndex() != 0);
        const bool any = !sourceNames_.empty();
        device_->setEnabled(on && any);
        volume_->setEnabled(on && any && mixerOpen_);
        test_->setEnabled(on && any && mixerOpen_);
    });
    // Picking a device rereads that device's volume without writing the stored one to it.
    connect(device_, &QComboBox::activated, this, [this] { openMixer(false); });
    // The volume reaches the device only when the slider is released, not on each move.
    connect(volume_, &QSlider::sliderReleased, this, [this] {
        const int i = device_->currentIndex();
        if (mixerOpen_ && i >= 0 && i < static_cast<int>(sourceNames_.size()))
            platform::setSourceVolume(sourceNames_[static_cast<std::size_t>(i)], static_cast<unsigned>(volumeValue()));
    });
    connect(test_, &QPushButton::clicked, this, &CBasicOptionPage::testMicrophone);
}

void CBasicOptionPage::setTexts() {
    const std::pair<const char*, int> labels[] = {{"lbl1342", 149}, {"lbl1346", 152}, {"lbl1370", 301},
                                                  {"lbl1343", 153}, {"lbl1345", 155}, {"lbl1344", 156},
                                                  {"lbl1340", 49}};
    // Each kept label is matched against the names above and gets the text with the paired number.
    for (auto* l : labels_)
        for (const auto& [name, n] : labels)
            if (l->objectName() == name) l->setText(text(n));
    startup_->setText(text(150));
    desktop_->setText(text(151));
    reports_->setText(text(316));
    browse_->setText(text(121));
    audio_->setText(text(154));
    test_->setText(text(157));
    startup_->setToolTip(text(158));
    desktop_->setToolTip(text(159));
    reports_->setToolTip(text(317));
    folder_->setToolTip(text(160));
    browse_->setToolTip(text(161));
    audio_->setToolTip(text(162));
    device_->setToolTip(text(163));
    volume_->setToolTip(text(164));
    test_->setToolTip(text(165));
    for (auto* l : labels_) {
        if (l->objectName() == "lblSoundSource") l->setText(text(1054));
        if (l->objectName() == "lblDesktopVolume") l->setText(text(1058));
    }
    const int texts[3] = {1055, 1056, 1057};
    // The loop stops at the combo's count, so it touches no item that is missing.
    for (int i = 0; i < 3 && i < soundSource_->count(); ++i) soundSource_->setItemText(i, text(texts[i]));
    // Only the desktop item carries a tooltip.
    soundSource_->setItemData(1, text(1059), Qt::ToolTipRole);
}

namespace {
// The page that shows the test's levels: one sheet is open at a time.
CBasicOptionPage* livePage = nullptr;
}  // namespace

CBasicOptionPage::~CBasicOptionPage() {
    // Clearing the pointer keeps showLevels() from reaching a destroyed page.
    if (livePage == this) livePage = nullptr;
}

void CBasicOptionPage::showLevels(int mic, int desktop) {
    // Levels that arrive while no test page is registered are dropped.
    if (livePage) livePage->meter_->setLevels(mic, desktop);
}

const char* CBasicOptionPage::soundSourceSetting(int index) {
    // Any index but 1 and 2 maps to "mic", and any unknown setting maps back to 0, so the two
    // functions agree for 0..2.
    return index == 1 ? "desktop" : index == 2 ? "both" : "mic";
}

int CBasicOptionPage::soundSourceIndex(const std::string& setting) {
    return setting == "desktop" ? 1 : setting == "both" ? 2 : 0;
}

std::vector<CBasicOptionPage::Device> CBasicOptionPage::devices() {
    std::vector<platform::AudioSource> sources;
    platform::listAudioSources(sources);
    std::vector<Device> out;
    for (const auto& s : sources) {
        // An entry is the source's index plus 1, a colon, and its description: index 0 with
        // "Built-in Microphone" gives "1:Built-in Microphone".
        QString entry = QString::number(s.index + 1) + ":" + QString::fromStdString(s.description).trimmed();
        // A blank description leaves only "n:", which is two characters for a one-digit n, so that
        // source is skipped.
        if (entry.size() <= 2) continue;
        out.push_back({entry, s.name});
    }
    return out;
}

void CBasicOptionPage::fillDevices() {
    device_->clear();
    // device_ and sourceNames_ are filled in step, so a combo index is also an index into
    // sourceNames_.
    sourceNames_.clear();
    for (const auto& d : devices()) {
        device_->addItem(d.entry);
        sourceNames_.push_back(d.source);
    }
    // With no devices, audio is switched off and cannot be switched on, and one placeholder item
    // is shown.
    if (sourceNames_.empty()) {
        audio_->setChecked(false);
        audio_->setEnabled(false);
        device_->addItem(text(166));
        device_->setEnabled(false);
        volume_->setEnabled(false);
        test_->setEnabled(false);
        return;
    }
    const int stored = ctx_.config.recordingDeviceIndex;
    // A stored index out of range (for example 3 with two devices) falls back to the first device.
    device_->setCurrentIndex(stored >= 0 && stored < device_->count() ? stored : 0);
    device_->setEnabled(audio_->isChecked());
    // true: the stored volume is written to the device first, then read back.
    openMixer(true);
}

void CBasicOptionPage::openMixer(bool setStoredVolume) {
    const int i = device_->currentIndex();
    mixerOpen_ = false;
    if (i >= 0 && i < static_cast<int>(sourceNames_.size())) {
        const std::string& name = sourceNames_[static_cast<std::size_t>(i)];
        unsigned v = 0;
        if (setStoredVolume) platform::setSourceVolume(name, static_cast<unsigned>(ctx_.config.volume));
        // The mixer counts as open only when the volume can be read; the slider shows v / 655
        // capped at 100.
        if (platform::getSourceVolume(name, v).ok()) {
            mixerOpen_ = true;
            volume_->setValue(static_cast<int>(std::min(100u, v / kVolumeStep)));
        }
    }
    volume_->setEnabled(mixerOpen_ && audio_->isChecked());
    test_->setEnabled(mixerOpen_ && audio_->isChecked());
}

int CBasicOptionPage::volumeValue() const {
    // The slider's top maps to 65535 rather than 100 × 655 = 65500.
    return volume_->value() >= 100 ? 65535 : volume_->value() * kVolumeStep;
}

void CBasicOptionPage::languageChosen(int index) {
    const std::string culture = language_->itemText(index).toStdString();
    // The chosen culture's texts are loaded, and this page's captions are redone at once.
    ctx_.texts.load(culture, ctx_.languageFolder);
    setTexts();
    if (ctx_.postAction) ctx_.postAction(80, 0);
}

void CBasicOptionPage::testMicrophone() {
    try {
        test_->setEnabled(false);
        // The wait happens only in the wizard, and only once per page.
        if (wizard_ && !connectedOnce_) {
            connectedOnce_ = true;
            pauseFor(1000);  // the engine may still be starting
        }
        const int volume = volumeValue();
        ctx_.config.volume = volume;
        // From here on, the engine's levels reach this page's meter.
        livePage = this;
        const int sources[3] = {codes::sound::Mic, codes::sound::Desktop, codes::sound::Both};
        // The engine is asked only when a command callback exists; the progress bar runs either
        // way.
        if (ctx_.engineCommand)
            ctx_.engineCommand(codes::cmd::TestMicrophone, device_->currentIndex(), kTestMs, volume,
                               sources[std::clamp(soundSource_->currentIndex(), 0, 2)]);
        // Two runs with a 200 ms gap take about 6.4 s, during which pauseFor() keeps events
        // flowing.
        for (int run = 0; run < 2; ++run) {
            for (int i = 0; i <= kProgressSteps; ++i) {
                progress_->setValue(i);
                pauseFor(kProgressStepMs);
            }
            if (run == 0) pauseFor(kBetweenRunsMs);
        }
        progress_->setValue(0);
        // Rereading the device volume also restores the test button, which was disabled at the
        // start.
        openMixer(false);
    } catch (...) {
        hide();
        QMessageBox box(QMessageBox::Warning, "Lumora", text(170) + "\n\n");
        box.exec();
        show();
        test_->setEnabled(true);
    }
}

bool CBasicOptionPage::apply() {
    CConfig& c = ctx_.config;
    // A folder shorter than three characters is refused, and nothing is written to the config.
    if (folder_->text().size() < 3) {
        hide();
        refuse(168);
        show();
        return false;
    }
    c.runFromStartup = startup_->isChecked();
    c.desktopShortcut = desktop_->isChecked();
    c.improveZib = reports_->isChecked();
    // Text is cut to the stored sizes: 500 characters for the folder and 9 for the culture.
    c.lumfolder = folder_->text().left(kMaxFolder).toStdString();
    c.languagePref = language_->currentText().left(kMaxLanguage).toStdString();
    c.recordAudio = audio_->isChecked();
    if (mp4_) c.mp4Recording = mp4_->isChecked();
    const int count = static_cast<int>(sourceNames_.size());
    // The device choice is stored only while audio is on and a device exists; the device count is
    // stored either way.
    if (c.recordAudio && count > 0) {
        c.recordingDevice = std::to_string(device_->currentIndex());
        c.recordingDeviceIndex = device_->currentIndex();
        c.recordingDeviceName = device_->currentText().left(kMaxDeviceName).toStdString();
    }
    c.recordingDeviceCount = count;
    // When the slider is disabled (no mixer or no audio), the stored volume is kept.
    if (volume_->isEnabled()) c.volume = volumeValue();
    c.soundSource = soundSourceSetting(soundSource_->currentIndex());
    // This uses the same mapping as volumeValue(): 100 becomes 65535, and 50 becomes 32750.
    c.desktopVolume = desktopVolume_->value() >= 100 ? 65535 : desktopVolume_->value() * kVolumeStep;
    if (c.username.empty()) c.username = CConfig::kNoUser;
    if (c.logonPwd.empty()) c.logonPwd = CConfig::kNoPassword;
    return true;
}
