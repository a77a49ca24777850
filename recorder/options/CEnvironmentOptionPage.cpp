/*
 * Builds the environment tab of the options dialogs and copies it back into the shared CConfig.
 * The constructor reads each setting into a control: four hot-key rows made by addHotKey, the skin
 * list, and radio groups for the start view, the recording view and how recording begins. A hot
 * key is stored as one int, with the key code in the low byte and 0x100, 0x200 and 0x400 added for
 * Shift, Ctrl and Alt. addHotKey splits that int into the row's controls and valueOf joins them
 * again. apply refuses duplicated keys and plain F1 or F5 before it writes anything, so a refusal
 * leaves the config untouched.
 */
#include "recorder/options/CEnvironmentOptionPage.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "common/config/CConfig.h"

namespace {

// Modifier bits sit above the key byte; a setting's key is read with & 0xFF, so they never mix
// with a key code.
constexpr int kShift = 0x100, kCtrl = 0x200, kAlt = 0x400;

// Radio button with the given object name, parented so Qt deletes it with the page.
QRadioButton* radio(QWidget* parent, const char* name, const QString& t) {
    auto* r = new QRadioButton(t, parent);
    r->setObjectName(name);
    return r;
}

}  // namespace

// Adds one labelled row to the grid, with the key list in column 1 and the Shift, Ctrl and Alt
// boxes in columns 2 to 4, all set from setting.
CEnvironmentOptionPage::HotKeyRow CEnvironmentOptionPage::addHotKey(QGridLayout* grid, int row, int label,
                                                                    int tooltip, const char* combo, const char* shift,
                                                                    const char* ctrl, const char* alt, int setting) {
    auto* l = new QLabel(text(label), this);
    grid->addWidget(l, row, 0);
    HotKeyRow r{new QComboBox(this), new QCheckBox(text(206), this), new QCheckBox(text(207), this),
                new QCheckBox(text(208), this)};
    r.key->setObjectName(combo);
    r.key->setToolTip(text(tooltip));
    r.shift->setObjectName(shift);
    r.ctrl->setObjectName(ctrl);
    r.alt->setObjectName(alt);
    for (int i = 0; i < kKeyEntries; ++i) {
        // Entries 0 to 11 are named F1 to F12 and entries from 12 on take letters from A, in the
        // same order keyOfEntry maps them to codes.
        const QString name = i <= 11 ? QString("F%1").arg(i + 1) : QString(QChar('A' + (i - 12)));
        r.key->addItem(QString(8, ' ') + name);
    }
    // The last entry whose code equals the setting's low byte wins; with no match the index stays
    // -1 and the list shows nothing. Example: setting 0x274 has low byte 0x74, and 116 = 112 + 4
    // selects entry 4, F5, with only Ctrl ticked.
    int chosen = -1;
    for (int i = 0; i < kKeyEntries; ++i)
        if (keyOfEntry(i) == (setting & 0xFF)) chosen = i;
    r.key->setCurrentIndex(chosen);
    r.shift->setChecked(setting & kShift);
    r.ctrl->setChecked(setting & kCtrl);
    r.alt->setChecked(setting & kAlt);
    grid->addWidget(r.key, row, 1);
    grid->addWidget(r.shift, row, 2);
    grid->addWidget(r.ctrl, row, 3);
    grid->addWidget(r.alt, row, 4);
    return r;
}

// Reverses addHotKey's split: F5 with Ctrl ticked gives 116 | 0x200 = 0x274. An empty list gives
// kNoKey plus whichever boxes are ticked.
int CEnvironmentOptionPage::valueOf(const HotKeyRow& r) {
    const int i = r.key->currentIndex();
    int v = i >= 0 ? keyOfEntry(i) : kNoKey;
    if (r.shift->isChecked()) v |= kShift;
    if (r.ctrl->isChecked()) v |= kCtrl;
    if (r.alt->isChecked()) v |= kAlt;
    return v;
}

CEnvironmentOptionPage::CEnvironmentOptionPage(OptionContext& ctx, QWidget* parent)
    : COptionPage(ctx, 232, 37, parent) {
    setObjectName("dlg361");
    const CConfig& c = ctx_.config;
    auto* top = new QVBoxLayout(this);
    auto* keys = new QGroupBox(text(178), this);
    keys->setObjectName("grp1347");
    auto* grid = new QGridLayout(keys);
    // Rows 0 to 3 hold the four keys, and row 4 holds the disable box spanning all five columns.
    zoom_ = addHotKey(grid, 0, 180, 184, "cmb1258", "chk1028", "chk1261", "chk1262", c.zoomKey);
    zoomLock_ = addHotKey(grid, 1, 181, 185, "cmb1246", "chk1018", "chk1249", "chk1252", c.zoomLockKey);
    pause_ = addHotKey(grid, 2, 182, 186, "cmb1247", "chk1022", "chk1254", "chk1256", c.pauseKey);
    annotation_ = addHotKey(grid, 3, 183, 187, "cmb1264", "chk1265", "chk1266", "chk1267", c.annotationKey);
    disableHotKeys_ = new QCheckBox(this);
    disableHotKeys_->setObjectName("chk1429");
    disableHotKeys_->setText(text(632));
    disableHotKeys_->setChecked(c.disableHotKeys);
    grid->addWidget(disableHotKeys_, 4, 0, 1, 5);
    top->addWidget(keys);

    auto* skinRow = new QGridLayout;
    skinRow->addWidget(new QLabel(text(179), this), 0, 0);
    skin_ = new QComboBox(this);
    skin_->setObjectName("cmb1268");
    skin_->setToolTip(text(202));
    skin_->addItems({text(203), text(204), text(205)});
    // Stored skins 1 to 3 map to list rows 0 to 2; any other value, 0 for example, shows row 1.
    skin_->setCurrentIndex(c.skin >= 1 && c.skin <= 3 ? c.skin - 1 : 1);
    skinRow->addWidget(skin_, 0, 1);
    top->addLayout(skinRow);

    auto* start = new QGroupBox(this);
    start->setObjectName("grp1353");
    auto* startBox = new QVBoxLayout(start);
    runBar_ = radio(start, "rad1009", text(188));
    runMini_ = radio(start, "rad1012", text(189));
    runBar_->setToolTip(text(196));
    runMini_->setToolTip(text(197));
    startBox->addWidget(runBar_);
    startBox->addWidget(runMini_);
    (c.runMode == "mini" ? runMini_ : runBar_)->setChecked(true);
    top->addWidget(start);

    auto* rec = new QGroupBox(text(190), this);
    rec->setObjectName("grp1354");
    auto* recBox = new QVBoxLayout(rec);
    recBar_ = radio(rec, "rad1038", text(191));
    recTool_ = radio(rec, "rad1303", text(192));
    recMini_ = radio(rec, "rad1040", text(193));
    recNone_ = radio(rec, "rad1290", text(194));
    recBar_->setToolTip(text(198));
    recMini_->setToolTip(text(199));
    recTool_->setToolTip(text(200));
    recNone_->setToolTip(text(201));
    for (auto* r : {recBar_, recTool_, recMini_, recNone_}) recBox->addWidget(r);
    // Unknown or empty record modes fall through to the bar button.
    if (c.recordMode == "none") recNone_->setChecked(true);
    else if (c.recordMode == "mini") recMini_->setChecked(true);
    else if (c.recordMode == "tool") recTool_->setChecked(true);
    else recBar_->setChecked(true);
    top->addWidget(rec);

    auto* go = new QGroupBox(text(195), this);
    go->setObjectName("grp1355");
    auto* goBox = new QVBoxLayout(go);
    startPaused_ = radio(go, "rad1374", text(340));
    countdown_ = radio(go, "rad1406", text(311));
    neither_ = radio(go, "rad1409", text(633));
    startPaused_->setToolTip(text(341));
    countdown_->setToolTip(text(312));
    // Countdown wins over start-paused when both are stored true; when both are false the third
    // button is checked.
    for (auto* r : {startPaused_, countdown_, neither_}) goBox->addWidget(r);
    (c.countdown ? countdown_ : c.startPaused ? startPaused_ : neither_)->setChecked(true);
    top->addWidget(go);

    quickPicks_ = new QCheckBox(text(331), this);
    quickPicks_->setObjectName("chk1403");
    quickPicks_->setChecked(c.useQuickPicks);
    top->addWidget(quickPicks_);
    auto* help = new QLabel(text(49), this);
    help->setObjectName("lbl1340");
    top->addWidget(help);
    top->addStretch(1);

    // Greys the hot-key rows to match the stored switch before the toggle is connected, because
    // the setChecked above ran before any connection existed.
    hotKeysEnabled(!c.disableHotKeys);
    connect(disableHotKeys_, &QCheckBox::toggled, this, [this](bool off) { hotKeysEnabled(!off); });
    // A skin picked in the list is posted at once as action 52 with the 1-based skin, ahead of
    // apply; postAction may be empty, so it is tested first.
    connect(skin_, &QComboBox::activated, this, [this](int i) {
        if (ctx_.postAction) ctx_.postAction(52, i + 1);
    });
}

// Enables or disables the key list and the three modifier boxes of all four rows together; the
// disable box itself stays active.
void CEnvironmentOptionPage::hotKeysEnabled(bool on) {
    for (const HotKeyRow* r : {&zoom_, &zoomLock_, &pause_, &annotation_})
        for (QWidget* w : {static_cast<QWidget*>(r->key), static_cast<QWidget*>(r->shift),
                           static_cast<QWidget*>(r->ctrl), static_cast<QWidget*>(r->alt)})
            w->setEnabled(on);
}

bool CEnvironmentOptionPage::apply() {
    // The values are built from the controls first, so both checks see exactly what would be
    // stored. Two rows left empty with the same boxes ticked both give kNoKey and are refused as
    // duplicates.
    const int values[4] = {valueOf(zoom_), valueOf(zoomLock_), valueOf(pause_), valueOf(annotation_)};
    // One key for two jobs would make one of them unreachable.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if (values[i] == values[j] && !disableHotKeys_->isChecked()) return refuse(631);
    // Plain F1 and F5 are the program's own keys (help, upload): a hot key on one
    // of them would take it away.
    constexpr int kF1 = 0x70, kF5 = 0x74;
    // Only an exact match is refused, so F1 with Shift (0x170) passes. With hot keys disabled
    // neither check applies and the values are stored as they are.
    for (int v : values)
        if ((v == kF1 || v == kF5) && !disableHotKeys_->isChecked()) return refuse(638);
    CConfig& c = ctx_.config;
    c.zoomKey = values[0];
    c.zoomLockKey = values[1];
    c.pauseKey = values[2];
    c.annotationKey = values[3];
    c.disableHotKeys = disableHotKeys_->isChecked();
    // Converts the list row back to the 1-based stored skin.
    c.skin = skin_->currentIndex() + 1;
    c.runMode = runMini_->isChecked() ? "mini" : "bar";
    // The four buttons are exclusive, so one checked button decides the stored name.
    c.recordMode = recNone_->isChecked() ? "none" : recMini_->isChecked() ? "mini" : recTool_->isChecked() ? "tool" : "bar";
    c.startPaused = startPaused_->isChecked();
    // neither_ is not read here: it stands for the state where countdown and startPaused are both
    // stored false.
    c.countdown = countdown_->isChecked();
    c.useQuickPicks = quickPicks_->isChecked();
    return true;
}
