/*
 * Recording tab of the options sheet; it is also the only page of the quick-pick sheet when
 * quickPick is true. build creates the controls once and leaves out the source radios, the detail
 * group and Restore in quick-pick mode, so those pointers stay null and later code tests them.
 * showSettings then fills the controls from CConfig. Automatic quality, Restore and showSettings
 * itself write CConfig at once rather than waiting for apply. apply checks the remote-source input
 * first, then copies all controls back, reshaping the zoom size to the recording size when needed.
 * Recording and zoom sizes are chosen from four presets in kSizes through two button groups whose
 * ids are preset indexes.
 */
#include "recorder/options/CRecordingOptionPage.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "common/config/CConfig.h"
#include "platform/ScreenCastPortal.h"
#include "recorder/options/CBasicOptionPage.h"
#include "recorder/options/RecordingDialogs.h"

namespace {

// Stored when no VNC password is set (as a fresh settings file has it).
constexpr const char* kPasswordPlaceholder = "yyyy";
// kMaxTyped limits typing in the server and password fields, and apply cuts the password to
// kMaxPassword and the server to kMaxTyped. kMinServer is the shortest remote server name apply
// accepts.
constexpr int kMaxTyped = 200, kMaxPassword = 254;
constexpr int kMinServer = 4;

}  // namespace

// Index of the preset with exactly this width and height, or -1 when the size matches none of the
// four.
int CRecordingOptionPage::presetOf(int width, int height) {
    for (int i = 0; i < 4; ++i)
        if (kSizes[i].width == width && kSizes[i].height == height) return i;
    return -1;
}

// Keeps zoom's width and gives it the recording's shape when the two shapes differ by more than
// 2%; a size with a side not above zero is returned unchanged.
CRecordingOptionPage::Size CRecordingOptionPage::ZoomInShape(Size zoom, Size rec) {
    if (zoom.width <= 0 || zoom.height <= 0 || rec.width <= 0 || rec.height <= 0) return zoom;
    // 852 x 480 and 1280 x 720 are one shape to the eye.
    const long long a = static_cast<long long>(zoom.width) * rec.height;
    const long long b = static_cast<long long>(zoom.height) * rec.width;
    // Cross-multiplying compares the shapes without division, and the difference may be at most a
    // fiftieth of b. Example: zoom 852 x 480 in 1280 x 720 gives a = 613440 and b = 614400; the
    // difference of 960 times 50 is 48000, which is not above b, so the zoom is kept.
    if (std::llabs(a - b) * 50 <= b) return zoom;
    // Rounds to the nearest pixel. Example: zoom 640 x 480 in 1280 x 720 fails the test and gets
    // (460800 + 640) / 1280 = 360, so 640 x 360.
    const int height = static_cast<int>((static_cast<long long>(zoom.width) * rec.height + rec.width / 2) / rec.width);
    return {zoom.width, std::max(height, 1)};
}

// quickPick picks the object name and the smaller control set; build must run before showSettings,
// which fills the controls build makes.
CRecordingOptionPage::CRecordingOptionPage(OptionContext& ctx, bool quickPick, QWidget* parent)
    : COptionPage(ctx, 209, 40, parent), quickPick_(quickPick) {
    setObjectName(quickPick ? "dlg448" : "dlg263");
    build();
    showSettings();
}

// A tooltip number of 0 leaves the button without a tooltip.
QRadioButton* CRecordingOptionPage::radio(const char* name, const QString& t, int tooltip) {
    auto* r = new QRadioButton(t, this);
    r->setObjectName(name);
    if (tooltip) r->setToolTip(text(tooltip));
    return r;
}

void CRecordingOptionPage::build() {
    auto* top = new QVBoxLayout(this);
    if (quickPick_) {
        quickPicks_ = new QComboBox(this);
        quickPicks_->setObjectName("cmb1369");
        // Seven list entries: row 0 selects no preset, and rows 1 on are passed to applyPreset as
        // n.
        for (int n = 333; n <= 339; ++n) quickPicks_->addItem(text(n));
        top->addWidget(quickPicks_);
        connect(quickPicks_, &QComboBox::activated, this, [this](int i) {
            if (i >= 1) applyPreset(i);
        });
        auto* soundRow = new QHBoxLayout;
        soundRow->addWidget(new QLabel(text(1054), this));
        quickSound_ = new QComboBox(this);
        quickSound_->setObjectName("cmbQuickSound");
        for (int n : {1055, 1056, 1057}) quickSound_->addItem(text(n));
        // Starts from the stored sound source; apply writes the choice back only in quick-pick
        // mode, where this list exists.
        quickSound_->setCurrentIndex(CBasicOptionPage::soundSourceIndex(ctx_.config.soundSource));
        soundRow->addWidget(quickSound_, 1);
        top->addLayout(soundRow);
    }

    auto* format = new QGroupBox(text(369), this);
    format->setObjectName("grp1428");
    auto* formatBox = new QHBoxLayout(format);
    flv_ = radio("rad1425", text(370));
    avi_ = radio("rad1008", text(371), 238);
    formatBox->addWidget(flv_);
    formatBox->addWidget(avi_);
    mp4_ = radio("radMp4", text(1000), 1002);
    formatBox->addWidget(mp4_);
    top->addWidget(format);
    // Clicking AVI always opens the codec dialog in quick-pick mode, and elsewhere only when the
    // stored compression is "lossless".
    connect(avi_, &QRadioButton::clicked, this, [this] {
        if (quickPick_ || ctx_.config.compression == "lossless") CCodecDlg(ctx_.texts, this).exec();
    });

    auto* quality = new QGroupBox(text(210), this);
    quality->setObjectName("grp1355");
    auto* qualityBox = new QHBoxLayout(quality);
    automatic_ = radio("rad1426", "Automatic", 367);
    manual_ = radio("rad1290", "Manual", 368);
    settings_ = new QPushButton("Settings...", this);
    settings_->setObjectName("btn1219");
    qualityBox->addWidget(automatic_);
    qualityBox->addWidget(manual_);
    qualityBox->addWidget(settings_);
    top->addWidget(quality);
    // Automatic writes the automatic quality values into CConfig at once rather than on apply; the
    // full page then redisplays everything from CConfig.
    connect(automatic_, &QRadioButton::clicked, this, [this] {
        setAutomaticQuality();
        if (!quickPick_) showSettings();
    });
    // Settings follows the Manual button. showSettings also sets it directly, because its
    // setChecked may leave the state unchanged and then emits no toggle.
    connect(manual_, &QRadioButton::toggled, settings_, &QPushButton::setEnabled);
    connect(settings_, &QPushButton::clicked, this, [this] {
        // The manual-quality dialog works on CConfig itself, and its result is not checked here.
        CRecordingOptionManual dlg(ctx_.config, ctx_.texts, this);
        dlg.exec();
    });

    auto* source = new QGroupBox(text(218), this);
    source->setObjectName("grp1359");
    auto* sourceGrid = new QGridLayout(source);
    // Quick pick has no Local and Remote buttons, so the choice lives only in remote_, set by
    // showSettings and applyPreset.
    if (!quickPick_) {
        local_ = radio("rad1069", text(219), 239);
        remoteButton_ = radio("rad1070", text(220), 240);
        sourceGrid->addWidget(local_, 0, 0, 1, 2);
        sourceGrid->addWidget(remoteButton_, 2, 0, 1, 2);
        connect(local_, &QRadioButton::toggled, this, [this] { sourceChanged(); });
    }
    driver_ = new QComboBox(this);
    driver_->setObjectName("cmb1269");
    // Row order matters: showSettings, applyPreset and apply map index 0 to "mirror", 1 to "vnc"
    // and 2 to "portal".
    driver_->addItems({"Mirror Driver", "VNC", text(1150)});
    driver_->setToolTip(text(241));
    sourceGrid->addWidget(new QLabel(text(221), this), 1, 0);
    sourceGrid->addWidget(driver_, 1, 1);
    if (platform::waylandSession()) {
        // What Wayland does not allow, said where the capture method is chosen.
        auto* wayland = new QLabel(text(1151), this);
        wayland->setObjectName("lbl1151");
        wayland->setWordWrap(true);
        sourceGrid->addWidget(wayland, 5, 0, 1, 2);
    }
    server_ = new QLineEdit(this);
    server_->setObjectName("edt1026");
    server_->setMaxLength(kMaxTyped);
    server_->setToolTip(text(242));
    password_ = new QLineEdit(this);
    password_->setObjectName("edt1077");
    password_->setMaxLength(kMaxTyped);
    password_->setEchoMode(QLineEdit::Password);
    password_->setToolTip(text(243));
    sourceGrid->addWidget(new QLabel(text(222), this), 3, 0);
    sourceGrid->addWidget(server_, 3, 1);
    sourceGrid->addWidget(new QLabel(text(223), this), 4, 0);
    sourceGrid->addWidget(password_, 4, 1);
    top->addWidget(source);

    if (!quickPick_) {
        auto* detail = new QGroupBox(this);
        auto* detailBox = new QVBoxLayout(detail);
        hwAccel_ = new QCheckBox("Turn hardware acceleration off while recording", this);
        hwAccel_->setObjectName("chk1429");
        // An X desktop has no common acceleration switch: nothing to turn off.
        hwAccel_->setEnabled(false);
        halo_ = new QCheckBox(text(224), this);
        halo_->setObjectName("chk1017");
        halo_->setToolTip(text(244));
        typing_ = new QCheckBox(text(225), this);
        typing_->setObjectName("chk1250");
        typing_->setToolTip(text(245));
        positionMap_ = new QCheckBox(text(226), this);
        positionMap_->setObjectName("chk1253");
        positionMap_->setToolTip(text(246));
        ratio_ = new QCheckBox(text(354), this);
        ratio_->setObjectName("chk1373");
        ratio_->setToolTip(text(355));
        for (QWidget* w : {static_cast<QWidget*>(hwAccel_), static_cast<QWidget*>(halo_),
                           static_cast<QWidget*>(typing_), static_cast<QWidget*>(positionMap_),
                           static_cast<QWidget*>(ratio_)})
            detailBox->addWidget(w);
        // Off by default, and the help says why: whatever is typed becomes readable.
        showKeys_ = new QCheckBox(text(1103), this);
        showKeys_->setObjectName("chkShowKeys");
        showKeys_->setToolTip(text(1104));
        auto* showKeysHelp = new QLabel(text(1104), this);
        showKeysHelp->setObjectName("lblShowKeys");
        showKeysHelp->setWordWrap(true);
        detailBox->addWidget(showKeys_);
        detailBox->addWidget(showKeysHelp);
        top->addWidget(detail);
    }

    auto* sizes = new QGroupBox(this);
    auto* sizeGrid = new QGridLayout(sizes);
    sizeGrid->addWidget(new QLabel(text(227), this), 0, 0);
    sizeGrid->addWidget(new QLabel(text(228), this), 0, 1);
    recGroup_ = new QButtonGroup(this);
    zoomGroup_ = new QButtonGroup(this);
    // Parallel tables of object names and tooltip numbers per preset; a tooltip number of 0 means
    // none.
    const char* recNames[4] = {"rad1341", "rad1032", "rad1033", "rad1034"};
    const int recTips[4] = {253, 252, 251, 0};
    const char* zoomNames[4] = {"rad1030", "rad1006", "rad1011", "rad1014"};
    const int zoomTips[4] = {250, 249, 247, 247};
    for (int i = 0; i < 4; ++i) {
        const QString label = QString("%1 x %2").arg(kSizes[i].width).arg(kSizes[i].height);
        rec_[i] = radio(recNames[i], label, recTips[i]);
        zoom_[i] = radio(zoomNames[i], label, zoomTips[i]);
        // The ids equal the preset indexes, so checkedId can index kSizes directly, with -1
        // meaning none checked.
        recGroup_->addButton(rec_[i], i);
        zoomGroup_->addButton(zoom_[i], i);
        // The two largest sizes are more than the encoder keeps up with at the frame rates offered.
        if (i >= 2) {
            rec_[i]->setEnabled(false);
            zoom_[i]->setEnabled(false);
        }
        sizeGrid->addWidget(rec_[i], i + 1, 0);
        sizeGrid->addWidget(zoom_[i], i + 1, 1);
    }
    top->addWidget(sizes);
    // A recording size of another shape takes the zoom size along: a 4:3 zoom in a
    // 16:9 recording would show bars or stretch whenever the user zooms.
    connect(recGroup_, &QButtonGroup::idClicked, this, [this](int r) {
        // Runs on clicks, not on setChecked. With no zoom checked nothing changes. When the
        // checked zoom's shape differs from the new recording size, the zoom button of the
        // recording's own preset is checked, not the reshaped size.
        const int z = zoomGroup_->checkedId();
        if (z < 0) return;
        const Size now = kSizes[z];
        const Size shaped = ZoomInShape(now, kSizes[r]);
        if (shaped.width != now.width || shaped.height != now.height) zoom_[r]->setChecked(true);
    });

    auto* desk = new QHBoxLayout;
    resize_ = new QCheckBox(text(230), this);
    resize_->setObjectName("chk1023");
    resize_->setToolTip(text(254));
    modes_ = new QComboBox(this);
    modes_->setObjectName("cmb1309");
    modes_->setToolTip(text(255));
    desk->addWidget(resize_);
    desk->addWidget(modes_, 1);
    top->addLayout(desk);
    platform::DisplayMode dm;
    std::vector<platform::DisplayModeInfo> all;
    dm.modes(all);
    // Only modes of at least 640 x 480 are listed, and modeList_ keeps them in list order, so a
    // list index is also a modeList_ index.
    for (const auto& m : all) {
        if (m.width < 640 || m.height < 480) continue;
        modeList_.push_back(m);
        modes_->addItem(QString("%1x%2 %3-bit %4 Hz").arg(m.width).arg(m.height).arg(m.bitsPerPixel).arg(m.refreshHz));
    }
    // The list is usable only while resizing is ticked and at least one mode was found.
    connect(resize_, &QCheckBox::toggled, modes_, [this](bool on) { modes_->setEnabled(on && !modeList_.empty()); });
    connect(modes_, &QComboBox::activated, this, &CRecordingOptionPage::modeChosen);

    if (!quickPick_) {
        auto* restore = new QPushButton("Restore", this);
        restore->setObjectName("btn1121");
        top->addWidget(restore, 0, Qt::AlignLeft);
        // Restore writes the default values straight into CConfig, then redisplays them.
        connect(restore, &QPushButton::clicked, this, [this] {
            restoreDefaults();
            showSettings();
        });
    }
    auto* help = new QLabel(text(49), this);
    help->setObjectName("lbl1340");
    top->addWidget(help);
    top->addStretch(1);
}

// Copies CConfig into the controls; it runs at construction, after Automatic and after Restore.
void CRecordingOptionPage::showSettings() {
    CConfig& c = ctx_.config;
    (c.alternateEncoding ? avi_ : flv_)->setChecked(true);
    // A stored MP4 overrides the AVI or FLV button checked just before: the three buttons share
    // one box, so only one stays checked.
    if (c.mp4Recording) mp4_->setChecked(true);
    (c.autoQuality ? automatic_ : manual_)->setChecked(true);
    settings_->setEnabled(!c.autoQuality);
    remote_ = !c.localVnc;
    if (local_) (remote_ ? remoteButton_ : local_)->setChecked(true);
    driver_->setCurrentIndex(c.frameMode == "portal" ? 2 : c.frameMode == "mirror" ? 0 : 1);
    server_->setText(QString::fromStdString(c.server));
    // The placeholder stored when no password is set shows as an empty field.
    password_->setText(c.zibPwd == kPasswordPlaceholder ? QString() : QString::fromStdString(c.zibPwd));
    if (hwAccel_) {
        // Displaying the full page also writes hwAccelOff as false into CConfig.
        c.hwAccelOff = false;
        hwAccel_->setChecked(false);
        halo_->setChecked(c.recordMouseHalo);
        typing_->setChecked(c.recordCursorWhileTyping);
        positionMap_->setChecked(c.recordPositionMap);
        ratio_->setChecked(c.preserveScaleRatio);
        showKeys_->setChecked(c.showKeysAndClicks);
    }
    // Turns the group's exclusivity off briefly, because an exclusive group will not uncheck its
    // only checked button; otherwise a size matching no preset could not show with none checked.
    auto check = [](QButtonGroup* g, QRadioButton* const* buttons, int preset) {
        // No preset: no button checked (an exclusive group needs a moment off).
        g->setExclusive(false);
        for (int i = 0; i < 4; ++i) buttons[i]->setChecked(i == preset);
        g->setExclusive(true);
    };
    check(recGroup_, rec_, presetOf(c.recWidth, c.recHeight));
    check(zoomGroup_, zoom_, presetOf(c.zoomWidth, c.zoomHeight));
    // Picks the last listed mode equal to the stored desktop mode in all four values; with no
    // match the list shows its first row.
    int sel = -1;
    for (std::size_t i = 0; i < modeList_.size(); ++i) {
        const auto& m = modeList_[i];
        if (m.width == c.resizeDesktopWidth && m.height == c.resizeDesktopHeight &&
            m.bitsPerPixel == c.resizeDesktopBpp && m.refreshHz == c.resizeDesktopHz)
            sel = static_cast<int>(i);
    }
    // Resizing is switched off in CConfig when no usable mode was found.
    if (modeList_.empty()) c.resizeDesktop = false;
    modes_->setCurrentIndex(modeList_.empty() ? -1 : std::max(sel, 0));
    resize_->setChecked(c.resizeDesktop);
    modes_->setEnabled(c.resizeDesktop && !modeList_.empty());
    // Brings the enabled states of driver, server and password in line with the source just shown.
    sourceChanged();
}

// When the Local and Remote buttons exist they decide remote_; in quick pick remote_ keeps its set
// value. The driver is usable only for local capture, and server and password only for remote
// capture.
void CRecordingOptionPage::sourceChanged() {
    if (local_) remote_ = remoteButton_->isChecked();
    driver_->setEnabled(!remote_);
    server_->setEnabled(remote_);
    password_->setEnabled(remote_);
}

void CRecordingOptionPage::applyPreset(int n) {
    // n is 1-based from the quick-pick list, so row 0 never reaches here. A remote preset selects
    // VNC and a local one the mirror driver, and recording and zoom both take the preset's size.
    const Preset& p = kPresets[n - 1];
    remote_ = p.remote;
    driver_->setCurrentIndex(p.remote ? 1 : 0);
    sourceChanged();
    rec_[p.size]->setChecked(true);
    zoom_[p.size]->setChecked(true);
    (p.avi ? avi_ : flv_)->setChecked(true);
}

void CRecordingOptionPage::modeChosen(int index) {
    // Acts only while resizing is ticked and the index is a listed mode.
    if (!resize_->isChecked() || index < 0 || index >= static_cast<int>(modeList_.size())) return;
    const auto& m = modeList_[static_cast<std::size_t>(index)];
    int preset = -1;
    // Chooses a zoom preset below the desktop mode: under 800 x 600 gives preset 1, under 1024 x
    // 768 gives preset 2, and larger modes leave the zoom as it is. Example: 800 x 600 passes the
    // second test, and 800 < 1024 gives preset 2.
    if (m.width < 640 || m.height < 480) preset = 0;
    else if (m.width < 800 || m.height < 600) preset = 1;
    else if (m.width < 1024 || m.height < 768) preset = 2;
    if (preset >= 0) zoom_[preset]->setChecked(true);
}

// Writes the automatic quality values into CConfig directly; the Automatic button and
// restoreDefaults both use it.
void CRecordingOptionPage::setAutomaticQuality() {
    CConfig& c = ctx_.config;
    c.scaling = "hq";
    c.autoQuality = true;
    c.maxQuantizer = 16;
    c.frameRate = "7";
    c.compression = "lossy";
    c.preserveScaleRatio = true;
}

// Writes the defaults straight into CConfig, with recording and zoom both set to kSizes[2].
void CRecordingOptionPage::restoreDefaults() {
    CConfig& c = ctx_.config;
    setAutomaticQuality();
    c.vncMode = "local";
    c.localVnc = true;
    c.frameMode = "mirror";
    c.recordMouseHalo = true;
    c.recordCursorWhileTyping = true;
    c.alternateEncoding = false;
    c.mp4Recording = false;
    c.recordPositionMap = false;
    c.resizeDesktop = false;
    c.recWidth = c.zoomWidth = kSizes[2].width;
    c.recHeight = c.zoomHeight = kSizes[2].height;
    platform::DisplayMode dm;
    platform::DisplayModeInfo now;
    // A result of zero from current means a mode was read; otherwise the stored desktop mode stays
    // as it was.
    if (dm.current(now) == 0) {
        c.resizeDesktopWidth = now.width;
        c.resizeDesktopHeight = now.height;
        c.resizeDesktopBpp = now.bitsPerPixel;
        c.resizeDesktopHz = now.refreshHz;
    }
}

bool CRecordingOptionPage::apply() {
    CConfig& c = ctx_.config;
    // Checked first: a refusal must leave the settings as they were.
    const std::string password = password_->text().left(kMaxPassword).toStdString();
    // Quick pick has no source buttons, so the remote_ member decides there.
    const bool remote = local_ ? remoteButton_->isChecked() : remote_;
    // Returns false after showing text n. Outside quick pick the page is hidden while the message
    // box is up and shown again afterwards.
    auto refuseHere = [this](int n) {
        if (!quickPick_) hide();
        refuse(n);
        if (!quickPick_) show();
        return false;
    };
    // Remote capture needs a password and a server name of at least kMinServer characters; both
    // checks run before any field is written.
    if (remote && password.empty()) return refuseHere(259);
    if (remote && server_->text().size() < kMinServer) return refuseHere(260);

    c.alternateEncoding = avi_->isChecked();
    c.mp4Recording = mp4_->isChecked();
    if (quickSound_) c.soundSource = CBasicOptionPage::soundSourceSetting(quickSound_->currentIndex());
    // With neither button checked, autoQuality stays as stored.
    if (automatic_->isChecked()) c.autoQuality = true;
    else if (manual_->isChecked()) c.autoQuality = false;
    c.zibPwd = password;
    if (remote) {
        c.vncMode = "remote";
        c.localVnc = false;
        c.frameMode = "vnc";
        c.server = server_->text().left(kMaxTyped).toStdString();
    } else {
        c.vncMode = "local";
        c.localVnc = true;
        c.server = "localhost";
        // A local source with no password stores the placeholder, which showSettings shows as an
        // empty field.
        if (c.zibPwd.empty()) c.zibPwd = kPasswordPlaceholder;
        // Local capture keeps the chosen driver, while remote capture always stores "vnc".
        c.frameMode = driver_->currentIndex() == 2 ? "portal" : driver_->currentIndex() == 1 ? "vnc" : "mirror";
    }
    // hwAccel_ exists only outside quick pick, so the detail settings are written only there.
    if (hwAccel_) {
        c.hwAccelOff = false;
        c.recordMouseHalo = halo_->isChecked();
        c.recordCursorWhileTyping = typing_->isChecked();
        c.recordPositionMap = positionMap_->isChecked();
        c.preserveScaleRatio = ratio_->isChecked();
        c.showKeysAndClicks = showKeys_->isChecked();
    }
    const Size recBefore{c.recWidth, c.recHeight};
    // A zoom size picked here stays as picked; one left alone follows a new recording size.
    const bool zoomPicked = zoomGroup_->checkedId() >= 0 && zoomGroup_->checkedId() != presetOf(c.zoomWidth, c.zoomHeight);
    if (const int r = recGroup_->checkedId(); r >= 0) {
        c.recWidth = kSizes[r].width;
        c.recHeight = kSizes[r].height;
    }
    if (const int z = zoomGroup_->checkedId(); z >= 0) {
        c.zoomWidth = kSizes[z].width;
        c.zoomHeight = kSizes[z].height;
    }
    // Applies only when the recording size changed and the zoom was left alone: the stored zoom
    // keeps its width and takes the new recording shape through ZoomInShape.
    if (!zoomPicked && (recBefore.width != c.recWidth || recBefore.height != c.recHeight)) {
        const Size zoom = ZoomInShape({c.zoomWidth, c.zoomHeight}, {c.recWidth, c.recHeight});
        c.zoomWidth = zoom.width;
        c.zoomHeight = zoom.height;
    }
    const int m = modes_->currentIndex();
    // Resizing is stored only with a valid listed mode; otherwise it is switched off.
    if (resize_->isChecked() && m >= 0 && m < static_cast<int>(modeList_.size())) {
        const auto& mode = modeList_[static_cast<std::size_t>(m)];
        c.resizeDesktop = true;
        c.resizeDesktopWidth = mode.width;
        c.resizeDesktopHeight = mode.height;
        c.resizeDesktopBpp = mode.bitsPerPixel;
        c.resizeDesktopHz = mode.refreshHz;
    } else {
        c.resizeDesktop = false;
    }
    return true;
}
