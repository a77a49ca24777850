// The frame's dispatcher against a real engine (started through the controller):
// unknown actions, the Message and Error answers, a recording with the countdown,
// discard, exit with an unsaved recording, a question left open, the quick
// picks' zoom size and a skin tried in the options.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <functional>
#include <mutex>

#include "Registry.h"
#include "Session.h"
#include "common/config/CConfig.h"
#include "common/lang/CLanguageRes.h"
#include "common/log/CLogger.h"
#include "recorder/CMainFrame.h"

using recorder_tests::ModalAnswer;

namespace {

// Acts on the modal dialogs as they come up: step gets each one (every 50 ms)
// and says when the whole answer is given.
class ModalSteps : public QObject {
public:
    // The timer polls every 50 ms. Because a modal dialog runs its own event loop, the polling
    // goes on while the dialog blocks the call that opened it. step returns true once the whole
    // answer is given, and the polling then stops.
    explicit ModalSteps(std::function<bool(QWidget*)> step) : step_(std::move(step)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (QWidget* w = QApplication::activeModalWidget(); w && step_(w)) {
                done_ = true;
                timer_.stop();
            }
        });
        timer_.start(50);
    }
    bool done() const { return done_; }

private:
    std::function<bool(QWidget*)> step_;
    QTimer timer_;
    bool done_ = false;
};

// The zoom area the corner markers frame (top-left and bottom-right corners).
QRect markedArea() {
    // Corner windows 0 and 3 mark the top-left and bottom-right corners. The fixed offsets turn
    // their positions into the area's edges: corners at (100,100) and (489,329) give (105,105) to
    // (500,340), a 395 x 235 area. An empty rectangle means a corner is missing or hidden.
    QWidget *tl = nullptr, *br = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "wndCorner0" && w->isVisible()) tl = w;
        if (w->objectName() == "wndCorner3" && w->isVisible()) br = w;
    }
    if (!tl || !br) return {};
    const QPoint a = tl->pos() + QPoint(5, 5), b = br->pos() + QPoint(11, 11);
    return QRect(a, QSize(b.x() - a.x(), b.y() - a.y()));
}

}  // namespace

// The test functions share one frame and one engine and run in declared order, each starting from
// the state the previous one left. For example, the exit test expects the Captured state and the
// work file left by the recording test.
class Dispatcher : public QObject {
    Q_OBJECT
    std::unique_ptr<recorder_tests::Session> session_;
    std::unique_ptr<CConfig> config_;
    std::unique_ptr<CLanguageRes> texts_;
    std::unique_ptr<CMainFrame> frame_;
    std::mutex logMutex_;
    std::vector<std::string> log_;

    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> l(logMutex_);
        for (const auto& line : log_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    // Sends the command straight to the frame's execute with source 2; the text is passed as
    // UTF-16.
    void run(int action, int p1 = 0, const QString& text = {}) {
        RecorderCommand c;
        c.source = 2;
        c.action = action;
        c.p1 = p1;
        c.text = text.toStdU16String();
        frame_->execute(c);
    }
    std::string logText() {
        std::lock_guard<std::mutex> l(logMutex_);
        std::string all;
        for (const auto& line : log_) all += line + "\n";
        return all;
    }
    QAbstractButton* button(const char* name) { return frame_->pad()->findChild<QAbstractButton*>(name); }
    QString message() {
        auto* l = frame_->pad()->findChild<QLabel*>("lblMessage");
        return l ? l->text() : QString();
    }
    // Faces are rebuilt asynchronously, so this waits up to 5 s for the button to exist and be
    // visible before clicking it.
    void press(const char* name) {
        QAbstractButton* b = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((b = button(name)) != nullptr && b->isVisible(), 5000);
        b->click();
    }
    bool workFileExists() { return std::filesystem::exists(config_->workFilePath()); }

private slots:
    void initTestCase() {
        // The session comes first because it points XDG_RUNTIME_DIR and HOME at private folders;
        // the logger, config and engine then find their files there.
        session_ = std::make_unique<recorder_tests::Session>();
        CLogger::instance().start(session_->root(), "12345");
        CLogger::instance().setForwarder([this](const std::string& line, unsigned long) {
            std::lock_guard<std::mutex> l(logMutex_);
            log_.push_back(line);
            return false;
        });
        config_ = std::make_unique<CConfig>(CConfig::Program::Recorder);
        config_->setBaseFolder(session_->base());
        config_->load();
        config_->recordAudio = false;
        config_->frameMode = "gdi";
        QVERIFY(config_->save());  // the engine reads the same file
        // This is set after the save, so it changes only the in-memory config, not the file the
        // engine reads.
        config_->newFile = false;  // no first-run wizard here
        texts_ = std::make_unique<CLanguageRes>("en-US", LUMORA_DATA_DIR);
        CEngineClient::Options options;
        options.controllerProgram = HOLVAN_PATH;
        options.clientFolder = session_->base();
        frame_ = std::make_unique<CMainFrame>(CMainFrame::Deps{*config_, *texts_, options});
        frame_->create({});
        // The frame starts the engine through the controller; nothing below can work until
        // faceJson reports the connection, which can take up to 20 s.
        QTRY_VERIFY_WITH_TIMEOUT(frame_->faceJson().contains("\"connected\":true"), 20000);
        QVERIFY(frame_->pad() && frame_->pad()->isVisible());
    }

    void cleanupTestCase() {
        // The frame goes first so the engine is stopped while the session still exists. Destroying
        // the session then reaps any engine that was left and restores the environment.
        frame_.reset();  // stops the engine
        CLogger::instance().setForwarder({});
        session_.reset();
    }

    void unknownActionIsLoggedAndIgnored() {
        run(999);
        QVERIFY2(logged("CMainFrame::OnRecorderCommand - Invalid action (action=999)"), logText().c_str());
        QCOMPARE(frame_->states().state(), int(gui::Ready));
    }

    void cancelReturnsThePadToItsFace() {
        // Action 33 with p1 1 puts up a question; only the pad's face changes, and Cancel
        // (btn1066) brings back the face that was showing.
        run(33, 1, "Really?");
        QCOMPARE(frame_->pad()->shownFace(), int(gui::Message));
        QCOMPARE(message(), QString("Really?"));
        QCOMPARE(frame_->states().state(), int(gui::Ready));  // the manager keeps its state
        press("btn1066");
        QTRY_COMPARE(frame_->pad()->shownFace(), int(gui::Ready));
    }

    void abnormalEndShowsTheErrorUntilOk() {
        // Action 23 shows the error face; OK (btn1053) returns to Ready, and the log records it.
        run(23);
        QCOMPARE(frame_->pad()->shownFace(), int(gui::Error));
        QCOMPARE(message(), QString("Abnormal exit from recorder"));
        press("btn1053");
        QTRY_COMPARE(frame_->pad()->shownFace(), int(gui::Ready));
        QVERIFY2(logged("Setting GUI state: Ready"), logText().c_str());
    }

    void countdownThenRecordingThenStop() {
        config_->countdown = true;
        press("btn1054");
        QTRY_VERIFY_WITH_TIMEOUT(frame_->pad()->countingDown(), 5000);
        QVERIFY2(logged("Starting countdown timer"), logText().c_str());
        // Record again while counting: ignored.
        frame_->command(32801);
        QTRY_VERIFY_WITH_TIMEOUT(frame_->pad()->countdownDigit() == 1, 8000);
        QTRY_VERIFY_WITH_TIMEOUT(!frame_->pad()->countingDown() && frame_->states().state() == gui::Recording, 15000);
        QCOMPARE(frame_->pad()->shownFace(), int(gui::Recording));
        // The engine ran paused while counting (it reports paused, not started).
        QVERIFY2(logged("CMainFrame - encoder paused"), logText().c_str());
        QVERIFY2(logged("CMainFrame - encoder resumed"), logText().c_str());
        QTest::qWait(1500);
        press("btn1056");
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Captured), 20000);
        // After the stop, the recording the frame holds is the config's work file, and that file
        // is kept on disk.
        QCOMPARE(frame_->currentRecording(), config_->workFilePath());
        QVERIFY(workFileExists());
    }

    void exitWithAnUnsavedRecordingCanBeCancelled() {
        QSignalSpy finished(frame_.get(), &CMainFrame::finished);
        {
            // The answer is created before the command because the exit question is modal and the
            // command returns only after the box is answered. The braces end its timer before the
            // checks.
            ModalAnswer answer("btnCancel");
            frame_->command(57665);
            QVERIFY(answer.answered());
            QCOMPARE(answer.boxName(), QString("dlg235"));
        }
        QCOMPARE(frame_->states().state(), int(gui::Captured));
        QCOMPARE(finished.count(), 0);
        QVERIFY(workFileExists());
    }

    void discardWhileRecordingDeletesTheWorkFile() {
        config_->countdown = false;
        {
            // Starting over an unsaved recording asks first; OK goes on.
            ModalAnswer answer("btnOK");
            press("btn1054");
            // The start first asks about the unsaved recording from the earlier test; the test
            // waits up to 5 s for that box to be answered.
            QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), 5000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Recording), 15000);
        QTest::qWait(1500);
        press("btn1061");
        QTRY_COMPARE(frame_->pad()->shownFace(), int(gui::Message));
        QCOMPARE(frame_->states().state(), int(gui::Paused));  // paused while asking
        // btn1050 confirms the discard. The state goes back to Ready and the work file is deleted,
        // which can take up to 20 s.
        press("btn1050");
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Ready), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!workFileExists(), 20000);
        QVERIFY(frame_->currentRecording().empty());
    }

    // A discard question left open when something else takes its face away:
    // a later message's OK only closes that message.
    void aQuestionLeftOpenIsDroppedWithItsFace_data() {
        QTest::addColumn<int>("takeAway");  // a tray command
        QTest::newRow("resume from the tray") << 32833;
        QTest::newRow("zoom from the tray") << 32785;
        QTest::newRow("stop from the tray") << 32808;
    }
    void aQuestionLeftOpenIsDroppedWithItsFace() {
        QFETCH(int, takeAway);
        // The log is cleared so the checks for "Discarded the recording" only see this row. A row
        // that follows a finished recording must first answer the question about overwriting it.
        config_->countdown = false;
        {
            std::lock_guard<std::mutex> l(logMutex_);
            log_.clear();
        }
        if (frame_->states().state() == gui::Captured) {
            ModalAnswer answer("btnOK");  // over the unsaved recording of the row before
            press("btn1054");
            QTRY_VERIFY_WITH_TIMEOUT(answer.answered(), 5000);
        } else {
            press("btn1054");
        }
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Recording), 15000);
        QTest::qWait(1000);
        press("btn1061");
        QTRY_COMPARE(frame_->pad()->shownFace(), int(gui::Message));
        frame_->command(takeAway);
        QTRY_VERIFY_WITH_TIMEOUT(frame_->pad()->shownFace() != gui::Message, 15000);

        // This plain message's OK is the same button, btn1050, that confirms a discard, so the
        // question that was taken away must not act through it.
        run(33, 0, "Something to read");
        QCOMPARE(frame_->pad()->shownFace(), int(gui::Message));
        press("btn1050");
        QTest::qWait(1500);  // the OK acts after half a second
        QVERIFY2(frame_->states().state() != gui::Ready, logText().c_str());
        QVERIFY(!logged("Discarded the recording"));
        // A row whose tray command left the recording running stops it here, so every row ends in
        // Captured with its work file kept.
        if (frame_->states().mode() == gui::RecordingMode) press("btn1056");
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Captured), 20000);
        QCOMPARE(frame_->currentRecording(), config_->workFilePath());
        QVERIFY(workFileExists());
        QVERIFY(!logged("Discarded the recording"));
    }

    // The zoom size picked in the quick picks is the one the next zoom uses.
    void theQuickPicksZoomSizeIsTheOneTheZoomUses() {
        config_->useQuickPicks = true;
        QCOMPARE(config_->zoomWidth, 640);  // the overlay started with 640 x 480
        bool picked = false;
        // A message box is answered but polling continues (false). Only the quick-pick dialog ends
        // the steps, after picking rad1030 and pressing OK.
        ModalSteps steps([&](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {  // over the unsaved recording: go on
                if (auto* ok = box->findChild<QAbstractButton*>("btnOK")) ok->click();
                return false;
            }
            if (w->objectName() != "dlgQuickPick") return false;
            w->findChild<QAbstractButton*>("rad1030")->click();  // 400 x 240
            w->findChild<QAbstractButton*>("btnOK")->click();
            picked = true;
            return true;
        });
        press("btn1054");
        QTRY_VERIFY_WITH_TIMEOUT(steps.done(), 10000);
        config_->useQuickPicks = false;
        QVERIFY(picked);
        QCOMPARE(config_->zoomWidth, 400);
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Recording), 15000);
        // Action 14 toggles the zoom; the corner markers must frame the picked 400 x 240 size.
        run(14);
        QTRY_COMPARE_WITH_TIMEOUT(markedArea().size(), QSize(400, 240), 5000);
        run(14);  // out again before the stop
        QTest::qWait(1500);
        press("btn1056");
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Captured), 20000);
    }

    // Cancel after trying a skin on the sheet: the skin on screen is the saved one again.
    void cancellingTheOptionsPutsTheSavedSkinBack() {
        // The skin is reloaded from the file to learn the saved value; tried is always another
        // skin, 1 or 2, and combo index skin-1 selects it.
        config_->load();
        const int saved = config_->skin;
        const int tried = saved == 1 ? 2 : 1;
        auto skinShown = [this] { return QJsonDocument::fromJson(frame_->faceJson()).object()["skin"].toInt(-1); };
        QCOMPARE(skinShown(), saved);
        int step = 0;
        ModalSteps steps([&](QWidget* w) {
            if (w->objectName() != "dlgOptions") return false;
            if (step == 0) {
                auto* skins = w->findChild<QComboBox*>("cmb1268");
                skins->setCurrentIndex(tried - 1);
                // setCurrentIndex alone does not emit activated, so the signal is sent by hand as
                // a user's choice would be. Cancel is pressed on a later tick, only once faceJson
                // shows the tried skin.
                emit skins->activated(tried - 1);
                step = 1;
                return false;
            }
            if (skinShown() != tried) return false;  // the try is on screen
            w->findChild<QAbstractButton*>("btnCancel")->click();
            return true;
        });
        frame_->command(32786);
        QTRY_VERIFY_WITH_TIMEOUT(steps.done(), 10000);
        QTRY_COMPARE(skinShown(), saved);
        QCOMPARE(config_->skin, saved);
    }
};

// Adds this class to the registry under the name "Dispatcher".
RECORDER_TEST(Dispatcher);
#include "dispatcher_test.moc"
