// The option dialogs on the real widgets: every setting goes into the settings
// file and comes back, bad values are refused with their message and nothing is
// saved half, the wizard, the quick picks, the quality slider's arithmetic, the
// hot-key values and the launchers.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "Registry.h"
#include "Session.h"
#include "common/config/CConfig.h"
#include "common/lang/CLanguageRes.h"
#include "recorder/options/CBasicOptionPage.h"
#include "recorder/options/CEnvironmentOptionPage.h"
#include "recorder/options/COptionsSheet.h"
#include "recorder/options/CRecordingOptionPage.h"
#include "recorder/options/RecordingDialogs.h"
#include "recorder/options/Shortcuts.h"

using recorder_tests::ModalAnswer;

namespace {

// Reads the whole file through stream-buffer iterators; a file that cannot be opened reads as an
// empty string, so the find checks on it fail instead of throwing.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks a child up by type and object name and stops the whole run with qFatal and the name when
// it is absent, so a renamed control is reported by name instead of being dereferenced as null.
template <class W>
W* find(QWidget* top, const char* name) {
    W* w = top->findChild<W*>(name);
    if (!w) qFatal("no control %s", name);
    return w;
}

}  // namespace

// Each test starts from a deleted settings file and a freshly loaded config_, drives the real
// option dialogs, and then checks both the fields of config_ and, after an explicit save(), the
// text of the XML file.
class OptionPages : public QObject {
    Q_OBJECT
    std::unique_ptr<recorder_tests::Session> session_;
    // Replaced only through fresh(); ctx_ refers to the object it holds, so the two are always
    // rebuilt together.
    std::unique_ptr<CConfig> config_;
    std::unique_ptr<CLanguageRes> texts_;
    std::unique_ptr<OptionContext> ctx_;
    // Collects each (a, p1) pair posted through the context's callback.
    std::vector<std::pair<int, int>> posted_;

    // Loads a new CConfig from the session's base folder and then builds the context on it; the
    // config must come first because the context keeps a reference to it. Calling this after
    // save() makes a test read values back from the file instead of from memory.
    void fresh() {
        config_ = std::make_unique<CConfig>(CConfig::Program::Recorder);
        config_->setBaseFolder(session_->base());
        config_->load();
        ctx_ = std::make_unique<OptionContext>(OptionContext{
            *config_, *texts_, [this](int a, int p1) { posted_.push_back({a, p1}); }, {}, LUMORA_DATA_DIR});
    }

private slots:
    // Made once for the whole class; the en-US texts are the source of every refusal message
    // compared below.
    void initTestCase() {
        session_ = std::make_unique<recorder_tests::Session>();
        texts_ = std::make_unique<CLanguageRes>("en-US", LUMORA_DATA_DIR);
    }
    // Deleting the settings file before each test makes load() start from new settings, which the
    // wizard test relies on when it checks newFile.
    void init() {
        std::filesystem::remove(session_->base() + "/Kivex/Kivex.xml");
        fresh();
    }

    // The sheet lives in its own block, so it is closed and destroyed before the settings are
    // saved and read back.
    void everySettingRoundTrips() {
        {
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            sheet.show();
            find<QCheckBox>(&sheet, "chk1015")->setChecked(false);
            find<QCheckBox>(&sheet, "chk1375")->setChecked(false);
            find<QLineEdit>(&sheet, "edt1034")->setText("/tmp/my recordings");
            QVERIFY(sheet.goTo(1));
            find<QLineEdit>(&sheet, "edt1007")->setText("alice");
            find<QLineEdit>(&sheet, "edt1029")->setText("secret1");
            QVERIFY(sheet.goTo(2));
            find<QComboBox>(&sheet, "cmb1247")->setCurrentIndex(4);  // F5
            find<QCheckBox>(&sheet, "chk1254")->setChecked(true);     // + Ctrl
            find<QRadioButton>(&sheet, "rad1040")->setChecked(true);  // recording: hide the bars
            find<QRadioButton>(&sheet, "rad1374")->setChecked(true);  // start paused
            find<QComboBox>(&sheet, "cmb1268")->setCurrentIndex(2);   // skin 3
            QVERIFY(sheet.goTo(3));
            find<QRadioButton>(&sheet, "rad1008")->setChecked(true);  // AVI
            find<QRadioButton>(&sheet, "rad1032")->setChecked(true);  // 640 x 360
            find<QRadioButton>(&sheet, "rad1030")->setChecked(true);  // zoom 400 x 240
            find<QCheckBox>(&sheet, "chk1017")->setChecked(false);
            find<QAbstractButton>(&sheet, "btnOK")->click();
            QCOMPARE(sheet.result(), int(QDialog::Accepted));
        }
        // The test writes the file itself before reading it, so the checks below see what save()
        // produces from the values the sheet applied.
        QVERIFY(config_->save());
        const std::string file = slurp(config_->filePath());
        for (const char* part : {"<runFromStartup>false</runFromStartup>", "<improveZib>false</improveZib>",
                                 "<lumfolder>/tmp/my recordings</lumfolder>", "<youtubeUsername>alice</youtubeUsername>",
                                 "<recordMode>mini</recordMode>", "<startPaused>true</startPaused>",
                                 "<countdown>false</countdown>", "<skin>3</skin>", "<recWidth>640</recWidth>",
                                 "<zoomWidth>400</zoomWidth>", "<recordMouseHalo>false</recordMouseHalo>"})
            QVERIFY2(file.find(part) != std::string::npos, part);
        // The password is stored protected, never as typed.
        QVERIFY(file.find("secret1") == std::string::npos);
        // Entry 4 of the key list is F5, code 116, and the Ctrl box adds 0x200, so the stored key
        // is 512 + 116 = 628.
        QCOMPARE(config_->pauseKey, 0x200 | 116);

        // Read back from the file, the pages show the same values.
        fresh();
        // The sheet is never shown: every control must already hold its value once the sheet is
        // constructed.
        COptionsSheet again(*ctx_, COptionsSheet::Kind::Sheet);
        QVERIFY(!find<QCheckBox>(&again, "chk1015")->isChecked());
        QCOMPARE(find<QLineEdit>(&again, "edt1034")->text(), QString("/tmp/my recordings"));
        QCOMPARE(find<QLineEdit>(&again, "edt1007")->text(), QString("alice"));
        QCOMPARE(find<QComboBox>(&again, "cmb1247")->currentIndex(), 4);
        QVERIFY(find<QCheckBox>(&again, "chk1254")->isChecked());
        QVERIFY(find<QRadioButton>(&again, "rad1040")->isChecked());
        QVERIFY(find<QRadioButton>(&again, "rad1374")->isChecked());
        QVERIFY(find<QRadioButton>(&again, "rad1008")->isChecked());
        QVERIFY(find<QRadioButton>(&again, "rad1032")->isChecked());
        QVERIFY(!find<QCheckBox>(&again, "chk1017")->isChecked());
    }

    // The sound choice and the desktop's level: set on the sound page, stored, shown
    // again, and offered again in the quick picks.
    void theSoundChoiceRoundTripsOnTheSoundPageAndInTheQuickPicks() {
        {
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            sheet.show();
            auto* choice = find<QComboBox>(&sheet, "cmbSoundSource");
            auto* level = find<QSlider>(&sheet, "sldDesktopVolume");
            // New settings start on the first entry, and the desktop level is disabled while no
            // desktop sound is chosen.
            QCOMPARE(choice->currentIndex(), 0);  // the microphone, as always
            QCOMPARE(choice->count(), 3);
            QCOMPARE(choice->itemText(2), QString("Both"));
            QVERIFY(!level->isEnabled());  // no desktop sound to set
            choice->setCurrentIndex(2);
            QVERIFY(level->isEnabled());
            level->setValue(50);
            find<QAbstractButton>(&sheet, "btnOK")->click();
            QCOMPARE(sheet.result(), int(QDialog::Accepted));
        }
        QVERIFY(config_->save());
        const std::string file = slurp(config_->filePath());
        QVERIFY(file.find("<soundSource>both</soundSource>") != std::string::npos);
        // Slider position 50 is stored as 32750, which is 50 × 655.
        QVERIFY(file.find("<desktopVolume>32750</desktopVolume>") != std::string::npos);

        fresh();
        {
            COptionsSheet again(*ctx_, COptionsSheet::Kind::Sheet);
            QCOMPARE(find<QComboBox>(&again, "cmbSoundSource")->currentIndex(), 2);
            QCOMPARE(find<QSlider>(&again, "sldDesktopVolume")->value(), 50);
        }
        // The quick picks have a combo of their own that is filled from the same stored choice;
        // entry 1 is stored as "desktop".
        COptionsSheet quick(*ctx_, COptionsSheet::Kind::QuickPick);
        quick.show();
        auto* quickChoice = find<QComboBox>(&quick, "cmbQuickSound");
        QCOMPARE(quickChoice->currentIndex(), 2);
        quickChoice->setCurrentIndex(1);
        find<QAbstractButton>(&quick, "btnOK")->click();
        QCOMPARE(config_->soundSource, std::string("desktop"));
    }

    // The web service's own account has its fields beside the video site's: a
    // stored account survives the options' OK, is stored protected like the video
    // site's, and a password's length counts characters, not the bytes they take.
    void theWebServiceAccountHasItsFieldsAndSurvivesOk() {
        // The account is stored and reloaded before the sheet opens, so the fields show what the
        // file holds.
        config_->username = "carol";
        config_->logonPwd = "pw-carol1";
        QVERIFY(config_->save());
        fresh();
        {
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            sheet.show();
            QVERIFY(sheet.goTo(1));
            QCOMPARE(find<QLineEdit>(&sheet, "edt1901")->text(), QString("carol"));
            // Only that the password field is filled is checked, not what it shows.
            QVERIFY(!find<QLineEdit>(&sheet, "edt1902")->text().isEmpty());
            find<QAbstractButton>(&sheet, "btnOK")->click();
            QCOMPARE(sheet.result(), int(QDialog::Accepted));
        }
        // OK with the account fields untouched leaves both stored values exactly as they were.
        QCOMPARE(config_->username, std::string("carol"));
        QCOMPARE(config_->logonPwd, std::string("pw-carol1"));

        // refusal is the id of the language text that the refusal message must show.
        struct Case {
            const char* user;
            const char* password;
            int refusal;  // 0: taken
        } cases[] = {
            {"", "longenough", 176},
            {"dave", "\xC3\xA5\xC3\xA4", 177},            // two letters, four bytes
            {"dave", "\xC3\xA5\xC3\xA4\xC3\xB6!", 0},    // four letters
        };
        // Each case opens a new sheet on the same config_, so a refused case must leave carol in
        // place and the last accepted case leaves dave.
        for (const Case& k : cases) {
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            sheet.show();
            QVERIFY(sheet.goTo(1));
            find<QLineEdit>(&sheet, "edt1901")->setText(QString::fromUtf8(k.user));
            find<QLineEdit>(&sheet, "edt1902")->setText(QString::fromUtf8(k.password));
            if (k.refusal) {
                // Set up before the click, because the refusal opens a modal message that would
                // otherwise block the test; text() returns what the message showed.
                ModalAnswer answer("");
                find<QAbstractButton>(&sheet, "btnOK")->click();
                QTRY_VERIFY(answer.answered());
                QCOMPARE(answer.text(), QString::fromStdU16String(texts_->text(k.refusal)) + "\n\n");
                QCOMPARE(config_->username, std::string("carol"));
                // A refusal leaves the sheet open, so it is closed here before the next case.
                sheet.reject();
            } else {
                find<QAbstractButton>(&sheet, "btnOK")->click();
                QCOMPARE(sheet.result(), int(QDialog::Accepted));
            }
        }
        QCOMPARE(config_->username, std::string("dave"));
        QVERIFY(config_->save());
        const std::string file = slurp(config_->filePath());
        QVERIFY(file.find("<username>dave</username>") != std::string::npos);
        // The accepted password's bytes must not appear anywhere in the file.
        QVERIFY2(file.find("\xC3\xA5\xC3\xA4\xC3\xB6!") == std::string::npos, "the password is stored protected");
    }

    // Each row gives the page to open, which control to fill, the value to put in it and the id of
    // the message expected.
    void badValuesAreRefusedAndNothingIsSavedHalf_data() {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("message");
        QTest::newRow("folder too short") << 0 << "edt1034" << "/x" << 168;
        QTest::newRow("password without a name") << 1 << "edt1029" << "longenough" << 176;
        // "abc" (three characters) is refused here while a four-character password is taken in the
        // account test, so four is the shortest length accepted.
        QTest::newRow("password too short") << 1 << "both" << "abc" << 177;
        QTest::newRow("remote without a password") << 3 << "remote" << "" << 259;
        QTest::newRow("remote server too short") << 3 << "remote" << "pw" << 260;
        QTest::newRow("a taken hot key") << 2 << "cmb1246" << "" << 631;
        // The program's own keys: help and upload.
        QTest::newRow("F1 as a hot key") << 2 << "cmb1246" << "0" << 638;
        QTest::newRow("F5 as a hot key") << 2 << "cmb1246" << "4" << 638;
    }
    // The folder is captured first so the test can show that a refused OK changed nothing in
    // config_.
    void badValuesAreRefusedAndNothingIsSavedHalf() {
        QFETCH(int, page);
        QFETCH(QString, control);
        QFETCH(QString, value);
        QFETCH(int, message);
        const std::string folderBefore = config_->lumfolder;
        COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
        sheet.show();
        if (page > 0) QVERIFY(sheet.goTo(page));
        // "both" also fills a user name so that only the password's length is at fault; "remote"
        // selects rad1070 with server "vnc" and puts the value in edt1077.
        if (control == "edt1034") {
            find<QLineEdit>(&sheet, "edt1034")->setText(value);
        } else if (control == "edt1029") {
            find<QLineEdit>(&sheet, "edt1029")->setText(value);
        } else if (control == "both") {
            find<QLineEdit>(&sheet, "edt1007")->setText("bob");
            find<QLineEdit>(&sheet, "edt1029")->setText(value);
        } else if (control == "remote") {
            find<QRadioButton>(&sheet, "rad1070")->setChecked(true);
            find<QLineEdit>(&sheet, "edt1026")->setText("vnc");
            find<QLineEdit>(&sheet, "edt1077")->setText(value);
        } else if (control == "cmb1246") {
            // Pan lock on the zoom key (F9, no modifiers), or on the key given.
            find<QComboBox>(&sheet, "cmb1246")->setCurrentIndex(value.isEmpty() ? 8 : value.toInt());
            find<QCheckBox>(&sheet, "chk1018")->setChecked(false);
        }
        {
            ModalAnswer answer("");
            find<QAbstractButton>(&sheet, "btnOK")->click();
            QTRY_VERIFY(answer.answered());
            QCOMPARE(answer.text(), QString::fromStdU16String(texts_->text(message)) + "\n\n");
        }
        // The dialog must stay open on the page that holds the bad value, so the user can correct
        // it there.
        QVERIFY(sheet.isVisible());  // still open, on the same page
        QCOMPARE(sheet.currentPage(), page);
        QCOMPARE(config_->lumfolder, folderBefore);
        // Either no file exists or it does not contain the refused folder "/x" as an element's
        // text.
        QVERIFY(!std::filesystem::exists(config_->filePath()) || slurp(config_->filePath()).find("/x<") == std::string::npos);
    }

    // newFile holds because init deleted the file. Page 0 offers only Next, and page 1 offers
    // Finish.
    void theWizardWalksBasicThenLoginAndFinishes() {
        QVERIFY(config_->newFile);
        COptionsSheet wizard(*ctx_, COptionsSheet::Kind::Wizard);
        wizard.show();
        QVERIFY(find<QAbstractButton>(&wizard, "btnNext")->isVisible());
        QVERIFY(!find<QAbstractButton>(&wizard, "btnFinish")->isVisible());
        find<QCheckBox>(&wizard, "chk1236")->setChecked(false);
        find<QAbstractButton>(&wizard, "btnNext")->click();
        QCOMPARE(wizard.currentPage(), 1);
        QVERIFY(find<QAbstractButton>(&wizard, "btnFinish")->isVisible());
        find<QCheckBox>(&wizard, "chk1251")->setChecked(true);  // a public computer
        find<QAbstractButton>(&wizard, "btnFinish")->click();
        QCOMPARE(wizard.result(), int(QDialog::Accepted));
        // Unchecking chk1236 clears desktopShortcut, and chk1251 sets kiosk.
        QVERIFY(!config_->desktopShortcut);
        QVERIFY(config_->kiosk);
        QCOMPARE(config_->username, std::string("nnnn"));  // the web account is asked for when needed
    }

    // MP4 is offered on the recording page, in the quick picks and in the wizard; FLV
    // stays the default, and choosing MP4 leaves the AVI switch off.
    void mp4IsChosenInEachPlaceAndFlvStaysTheDefault() {
        {
            COptionsSheet wizard(*ctx_, COptionsSheet::Kind::Wizard);
            wizard.show();
            auto* offer = find<QCheckBox>(&wizard, "chkMp4");
            QVERIFY(!offer->isChecked());
            QVERIFY(offer->text().contains("for sharing today"));
            offer->setChecked(true);
            find<QAbstractButton>(&wizard, "btnNext")->click();
            find<QAbstractButton>(&wizard, "btnFinish")->click();
            QCOMPARE(wizard.result(), int(QDialog::Accepted));
            QVERIFY(config_->mp4Recording);
        }
        {
            // The recording page shows it, and FLV chosen there turns it off again.
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            sheet.show();
            QVERIFY(sheet.goTo(3));
            QVERIFY(find<QRadioButton>(&sheet, "radMp4")->isChecked());
            QCOMPARE(find<QRadioButton>(&sheet, "radMp4")->text(), QString("MP4 (H.264 + AAC)"));
            // rad1425 is the FLV choice; choosing it clears mp4Recording, and alternateEncoding
            // stays off.
            find<QRadioButton>(&sheet, "rad1425")->setChecked(true);
            find<QAbstractButton>(&sheet, "btnOK")->click();
            QCOMPARE(sheet.result(), int(QDialog::Accepted));
            QVERIFY(!config_->mp4Recording);
            QVERIFY(!config_->alternateEncoding);
        }
        {
            COptionsSheet picks(*ctx_, COptionsSheet::Kind::QuickPick);
            picks.show();
            QVERIFY(find<QRadioButton>(&picks, "rad1425")->isChecked());
            find<QRadioButton>(&picks, "radMp4")->setChecked(true);
            find<QAbstractButton>(&picks, "btnOK")->click();
            QCOMPARE(picks.result(), int(QDialog::Accepted));
            QVERIFY(config_->mp4Recording);
            QVERIFY(!config_->alternateEncoding);
            // The work file's extension follows the chosen format.
            QVERIFY(config_->workFilePath().ends_with("KivexWrk.mp4"));
        }
        // This test never calls save(), so the reload reads the defaults of new settings.
        fresh();
        QVERIFY2(!config_->mp4Recording, "a new settings file records FLV");
    }

    // The zoom size keeps the recording size's shape: 640 x 360 chosen with the 4:3
    // zoom of a fresh installation gives a 16:9 zoom, on the page and in the file.
    void theZoomSizeFollowsTheRecordingShape() {
        // A fresh installation has a 4:3 zoom of 640 × 480.
        QCOMPARE(config_->zoomWidth, 640);
        QCOMPARE(config_->zoomHeight, 480);
        {
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            sheet.show();
            QVERIFY(sheet.goTo(3));
            // click() emits clicked the way a user's click does, which setChecked() would not, so
            // the zoom follows the new recording shape.
            find<QRadioButton>(&sheet, "rad1032")->click();  // recording 640 x 360
            find<QAbstractButton>(&sheet, "btnOK")->click();
            QCOMPARE(sheet.result(), int(QDialog::Accepted));
        }
        QCOMPARE(config_->recWidth, 640);
        QCOMPARE(config_->recHeight, 360);
        QCOMPARE(config_->zoomWidth, 640);
        QCOMPARE(config_->zoomHeight, 360);
        {
            // A zoom preset of another shape follows the recording size clicked.
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            sheet.show();
            QVERIFY(sheet.goTo(3));
            find<QRadioButton>(&sheet, "rad1030")->click();  // zoom 400 x 240 (5:3)
            find<QRadioButton>(&sheet, "rad1032")->click();  // recording 640 x 360 (16:9)
            // rad1006 is the 640 × 360 zoom preset.
            QVERIFY(find<QRadioButton>(&sheet, "rad1006")->isChecked());  // zoom 640 x 360
            find<QAbstractButton>(&sheet, "btnOK")->click();
        }
        QCOMPARE(config_->zoomWidth, 640);
        QCOMPARE(config_->zoomHeight, 360);
        {
            // A zoom size picked on its own, the recording size left alone: as picked.
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            sheet.show();
            QVERIFY(sheet.goTo(3));
            // Only the zoom is clicked here, so the recording size does not reshape it.
            find<QRadioButton>(&sheet, "rad1030")->click();  // zoom 400 x 240
            find<QAbstractButton>(&sheet, "btnOK")->click();
        }
        QCOMPARE(config_->zoomWidth, 400);
        QCOMPARE(config_->zoomHeight, 240);
    }

    // Keys and clicks in the video: off on a fresh installation, the page says that
    // keys are recorded, and the choice is kept.
    void showKeysIsOffAndItsHelpSaysKeysAreRecorded() {
        // Off in new settings; the label's text tells the user that keys are recorded once this is
        // on.
        QVERIFY(!config_->showKeysAndClicks);
        {
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            sheet.show();
            QVERIFY(sheet.goTo(3));
            auto* box = find<QCheckBox>(&sheet, "chkShowKeys");
            QVERIFY(!box->isChecked());
            QVERIFY(find<QLabel>(&sheet, "lblShowKeys")->text().contains("recorded"));
            box->setChecked(true);
            find<QAbstractButton>(&sheet, "btnOK")->click();
        }
        QVERIFY(config_->showKeysAndClicks);
        QVERIFY(config_->save());
        QVERIFY(slurp(config_->filePath()).find("<showKeysAndClicks>true</showKeysAndClicks>") != std::string::npos);
    }

    // Each row gives a zoom (zw, zh), a recording size (rw, rh) and the expected zoom (ew, eh).
    // For a 5:3 zoom of 400 × 240 on an 852 × 480 recording, the width is kept and 400 × 480 / 852
    // = 225.35 gives 225. For the same-shape row, recomputing would give 852 × 720 / 1280 =
    // 479.25, yet 480 is expected, so a zoom that already has the recording's shape is kept as it
    // is. A 0 × 0 recording leaves the zoom unchanged.
    void zoomInShape_data() {
        QTest::addColumn<int>("zw");
        QTest::addColumn<int>("zh");
        QTest::addColumn<int>("rw");
        QTest::addColumn<int>("rh");
        QTest::addColumn<int>("ew");
        QTest::addColumn<int>("eh");
        QTest::newRow("4:3 zoom, 16:9 recording") << 640 << 480 << 640 << 360 << 640 << 360;
        QTest::newRow("same shape kept") << 852 << 480 << 1280 << 720 << 852 << 480;
        QTest::newRow("16:9 zoom, 4:3 recording") << 640 << 360 << 640 << 480 << 640 << 480;
        QTest::newRow("5:3 zoom, 16:9 recording") << 400 << 240 << 852 << 480 << 400 << 225;
        QTest::newRow("no recording size") << 640 << 480 << 0 << 0 << 640 << 480;
    }
    void zoomInShape() {
        QFETCH(int, zw);
        QFETCH(int, zh);
        QFETCH(int, rw);
        QFETCH(int, rh);
        QFETCH(int, ew);
        QFETCH(int, eh);
        const auto z = CRecordingOptionPage::ZoomInShape({zw, zh}, {rw, rh});
        QCOMPARE(z.width, ew);
        QCOMPARE(z.height, eh);
    }

    // setCurrentIndex does not emit activated, so the signal is emitted by hand to run the handler
    // the way a user's pick would.
    void quickPickPresetSixTurnsToVnc() {
        COptionsSheet sheet(*ctx_, COptionsSheet::Kind::QuickPick);
        sheet.show();
        auto* picks = find<QComboBox>(&sheet, "cmb1369");
        picks->setCurrentIndex(6);
        emit picks->activated(6);
        // Preset 6 disables the capture-method list and enables the remote password field.
        QVERIFY(!find<QComboBox>(&sheet, "cmb1269")->isEnabled());
        QVERIFY(find<QLineEdit>(&sheet, "edt1077")->isEnabled());
        {
            // The first OK comes with the remote fields still empty and is refused with message
            // 259. The second OK, after the fields are filled, is accepted.
            ModalAnswer answer("");
            find<QAbstractButton>(&sheet, "btnOK")->click();
            QTRY_VERIFY(answer.answered());
            QCOMPARE(answer.text(), QString::fromStdU16String(texts_->text(259)) + "\n\n");
        }
        find<QLineEdit>(&sheet, "edt1026")->setText("desk.example");
        find<QLineEdit>(&sheet, "edt1077")->setText("vncpass");
        find<QAbstractButton>(&sheet, "btnOK")->click();
        QCOMPARE(sheet.result(), int(QDialog::Accepted));
        QCOMPARE(config_->frameMode, std::string("vnc"));
        QCOMPARE(config_->vncMode, std::string("remote"));
        QCOMPARE(config_->server, std::string("desk.example"));
    }

    // The capture method's list: each stored mode shows as its entry, and each
    // entry is stored as its mode ("portal" is a Wayland desktop's screen sharing).
    void captureMethodEntries_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("entry");
        QTest::addColumn<QString>("pick");
        QTest::addColumn<QString>("saved");
        QTest::newRow("mirror") << "mirror" << 0 << "portal" << "portal";
        QTest::newRow("vnc") << "vnc" << 1 << "mirror" << "mirror";
        QTest::newRow("portal") << "portal" << 2 << "vnc" << "vnc";
        QTest::newRow("portal kept") << "portal" << 2 << "portal" << "portal";
    }
    void captureMethodEntries() {
        QFETCH(QString, stored);
        QFETCH(int, entry);
        QFETCH(QString, pick);
        QFETCH(QString, saved);
        config_->frameMode = stored.toStdString();
        COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
        sheet.show();
        // The recording tab is selected directly on the tab widget instead of through goTo.
        find<QTabWidget>(&sheet, "tabOptions")->setCurrentIndex(3);  // the recording page
        auto* methods = find<QComboBox>(&sheet, "cmb1269");
        QCOMPARE(methods->count(), 3);
        QCOMPARE(methods->currentIndex(), entry);
        methods->setCurrentIndex(pick == "portal" ? 2 : pick == "vnc" ? 1 : 0);
        find<QAbstractButton>(&sheet, "btnOK")->click();
        QCOMPARE(sheet.result(), int(QDialog::Accepted));
        QCOMPARE(QString::fromStdString(config_->frameMode), saved);
    }

    // What Wayland does not allow is said on the page, in a Wayland session only.
    void waylandLimitsSaidInAWaylandSession() {
        const QByteArray display = qgetenv("WAYLAND_DISPLAY"), type = qgetenv("XDG_SESSION_TYPE");
        qputenv("WAYLAND_DISPLAY", "wayland-1");
        qputenv("XDG_SESSION_TYPE", "wayland");
        {
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            // The sheet is never shown; the label has to exist from construction.
            auto* note = sheet.findChild<QLabel*>("lbl1151");
            QVERIFY(note);
            QCOMPARE(note->text(), QString::fromStdU16String(texts_->text(1151)));
            QVERIFY(note->text().contains("Wayland"));
        }
        // XDG_SESSION_TYPE is still "wayland" here, yet the label is absent, so an unset
        // WAYLAND_DISPLAY alone hides the note.
        qunsetenv("WAYLAND_DISPLAY");
        {
            COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
            QVERIFY(!sheet.findChild<QLabel*>("lbl1151"));
        }
        // WAYLAND_DISPLAY is already unset, so it is put back only if it had a value.
        if (!display.isNull()) qputenv("WAYLAND_DISPLAY", display);
        if (type.isNull()) qunsetenv("XDG_SESSION_TYPE");
        else qputenv("XDG_SESSION_TYPE", type);
    }

    // The slider runs from 0 to 32 and the quantizer is 32 minus the position: 0 gives 32 and 31
    // gives 1. The top position, 32, is lossless with quantizer 1.
    void manualQualitySlider_data() {
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("compression");
        QTest::addColumn<int>("quantizer");
        QTest::newRow("top is lossless") << 32 << "lossless" << 1;
        QTest::newRow("one below") << 31 << "lossy" << 1;
        QTest::newRow("bottom") << 0 << "lossy" << 32;
    }
    void manualQualitySlider() {
        QFETCH(int, position);
        QFETCH(QString, compression);
        QFETCH(int, quantizer);
        CRecordingOptionManual dlg(*config_, *texts_);
        find<QSlider>(&dlg, "sld1427")->setValue(position);
        find<QSpinBox>(&dlg, "spn1036")->setValue(12);
        // apply() is called directly, so the dialog writes into config_ without any OK button, and
        // the frame rate is stored as the string "12".
        dlg.apply();
        QCOMPARE(QString::fromStdString(config_->compression), compression);
        QCOMPARE(config_->maxQuantizer, quantizer);
        QCOMPARE(config_->frameRate, std::string("12"));
    }

    // A stored quantizer of 40 lies past the slider's range: the slider shows 0, and constructing
    // the dialog alone already lowers config_ to 32.
    void aQuantizerBeyondTheSliderIsLimited() {
        config_->compression = "lossy";
        config_->maxQuantizer = 40;
        CRecordingOptionManual dlg(*config_, *texts_);
        QCOMPARE(find<QSlider>(&dlg, "sld1427")->value(), 0);
        QCOMPARE(config_->maxQuantizer, 32);
    }

    // Entries 0 and 8 give F1 (112) and F9 (120); entries 12 to 37 give A to Z, and 65 + (37 − 12)
    // = 90.
    void hotKeyValues() {
        QCOMPARE(CEnvironmentOptionPage::keyOfEntry(0), 112);   // F1
        QCOMPARE(CEnvironmentOptionPage::keyOfEntry(8), 120);   // F9
        QCOMPARE(CEnvironmentOptionPage::keyOfEntry(12), 65);   // A
        QCOMPARE(CEnvironmentOptionPage::keyOfEntry(37), 90);   // Z
        // A stored key outside the list shows no entry and is stored as 111 with its modifiers.
        config_->annotationKey = 0x100 | 0x2E;  // Shift+Delete
        COptionsSheet sheet(*ctx_, COptionsSheet::Kind::Sheet);
        sheet.show();
        QVERIFY(sheet.goTo(2));
        QCOMPARE(find<QComboBox>(&sheet, "cmb1264")->currentIndex(), -1);
        find<QAbstractButton>(&sheet, "btnOK")->click();
        QCOMPARE(config_->annotationKey, 0x100 | 111);
        // 376 is 0x100 | 120, which is 256 + 120: Shift with F9.
        QCOMPARE(config_->zoomLockKey, 376);  // Shift+F9 as stored before
    }

    // Only de-DE depends on a culture-named file copied into the folder; en-US and sv-SE are
    // listed without files of their own names. The temporary folder is removed when the test ends.
    void languageListShowsTheFilesPresent() {
        QTemporaryDir dir;
        QFile::copy(QString(LUMORA_DATA_DIR) + "/LumLang.xml", dir.filePath("LumLang.xml"));
        QFile::copy(QString(LUMORA_DATA_DIR) + "/LumLang.xml", dir.filePath("LumLang_de-DE.xml"));
        const QStringList l = CBasicOptionPage::languages(*texts_, dir.path().toStdString());
        QCOMPARE(l, (QStringList{"en-US", "sv-SE", "de-DE"}));
    }

    // The launcher is written as Lumora.desktop under the given folder. It begins with its
    // [Desktop Entry] header, and its Exec line quotes the program path before the arguments.
    // remove() deletes the file again.
    void launchersFollowTheSwitches() {
        const std::string folder = session_->root() + "/autostart";
        QVERIFY(shortcuts::create(folder, "/opt/lumora/bin/dorvin", "-s", "/opt/lumora/bin", "Lumora Recorder"));
        const std::string entry = slurp(folder + "/Lumora.desktop");
        QVERIFY(entry.find("Exec=\"/opt/lumora/bin/dorvin\" -s") != std::string::npos);
        QVERIFY(entry.find("[Desktop Entry]") == 0);
        QVERIFY(shortcuts::remove(folder));
        QVERIFY(!std::filesystem::exists(folder + "/Lumora.desktop"));
    }
};

RECORDER_TEST(OptionPages);
#include "options_test.moc"
