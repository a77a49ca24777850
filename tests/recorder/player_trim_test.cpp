// Playing and trimming through the frame with a real engine: the file opens in
// the player and closing it ends the playing; the trim view's marks go to the
// engine and its trimmed file (checked with ffprobe) becomes the recording.
#include <QAbstractButton>
#include <QFile>
#include <QPointer>
#include <QSpinBox>
#include <QTest>
#include <filesystem>
#include <mutex>

#include "PlayerMedia.h"
#include "Registry.h"
#include "Session.h"
#include "common/config/CConfig.h"
#include "common/lang/CLanguageRes.h"
#include "common/log/CLogger.h"
#include "recorder/CMainFrame.h"
#include "recorder/Texts.h"

using namespace recorder_tests;

class PlayerTrim : public QObject {
    Q_OBJECT
    std::unique_ptr<Session> session_;
    std::unique_ptr<CConfig> config_;
    std::unique_ptr<CLanguageRes> texts_;
    std::unique_ptr<CMainFrame> frame_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
    QString source_;
    static constexpr int kLength = 8;

    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> l(logMutex_);
        return std::any_of(log_.begin(), log_.end(), [&](const std::string& s) { return s.find(part) != s.npos; });
    }
    void run(int action, int p1 = 0) {
        RecorderCommand c;
        c.source = 2;
        c.action = action;
        c.p1 = p1;
        frame_->execute(c);
    }
    // Plays the source once through the frame, so that it heads the recent list.
    void playSource() {
        frame_->openFromInstance(source_);
        QTRY_VERIFY_WITH_TIMEOUT(frame_->playerWindow() != nullptr, 20000);
        QCOMPARE(frame_->states().state(), int(gui::Playing));
        QTRY_COMPARE_WITH_TIMEOUT(frame_->playerWindow()->state(), int(player::StatePlaying), 20000);
        frame_->playerWindow()->close();
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Ready), 10000);
        QTRY_VERIFY(frame_->playerWindow() == nullptr);
    }
    player::CFlashViewer* openTrimView() {
        std::filesystem::remove(config_->workFilePath());  // nothing unsaved to ask about
        run(75);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(frame_->playerWindow() != nullptr, 20000); }();
        return frame_->playerWindow();
    }
    void trimAndCheck(int left, int right, double expectSeconds) {
        player::CFlashViewer* v = openTrimView();
        QVERIFY(v);
        QCOMPARE(frame_->states().state(), int(gui::Trimming));
        if (left >= 0) v->findChild<QSpinBox*>("spn1322")->setValue(left);
        if (right >= 0) v->findChild<QSpinBox*>("spn1323")->setValue(right);
        v->findChild<QAbstractButton*>("btn1372")->click();
        QTRY_VERIFY_WITH_TIMEOUT(frame_->playerWindow() == nullptr, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Captured), 60000);
        QCOMPARE(frame_->currentRecording(), config_->workFilePath());
        const double length = probeDuration(QString::fromStdString(config_->workFilePath()));
        QVERIFY2(std::abs(length - expectSeconds) < 0.35,
                 qPrintable(QString("trimmed to %1 s, expected %2 s").arg(length).arg(expectSeconds)));
    }

private slots:
    void initTestCase() {
        session_ = std::make_unique<Session>();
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
        QVERIFY(config_->save());
        config_->newFile = false;  // no first-run wizard here
        source_ = QString::fromStdString(session_->root() + "/source.flv");
        QVERIFY(makeRecording(source_, 320, 240, kLength, 15, Profile::Flv));
        texts_ = std::make_unique<CLanguageRes>("en-US", LUMORA_DATA_DIR);
        CEngineClient::Options options;
        options.controllerProgram = HOLVAN_PATH;
        options.clientFolder = session_->base();
        frame_ = std::make_unique<CMainFrame>(CMainFrame::Deps{*config_, *texts_, options});
        frame_->create({});
        QTRY_VERIFY_WITH_TIMEOUT(frame_->faceJson().contains("\"connected\":true"), 20000);
    }

    void cleanupTestCase() {
        frame_.reset();
        CLogger::instance().setForwarder({});
        session_.reset();
    }

    void playingOpensThePlayerAndClosingItEndsThePlaying() {
        playSource();
        QVERIFY(logged("Playing file"));
        QVERIFY(logged("Done playing file"));
    }

    void untouchedSlidersKeepTheWholeRecording() {
        trimAndCheck(-1, -1, kLength);
        QVERIFY(logged("from 1 ms to 8000 ms"));
    }

    void slidersGiveTheMarks() {
        // Length 8 s: start 25 x 8 x 10 = 2000 ms, end (60 + 1) x 8 x 10 = 4880 ms.
        trimAndCheck(25, 60, 2.88);
        QVERIFY(logged("from 2000 ms to 4880 ms"));
    }

    // The trimmed recording is unsaved: trimming again offers Save As first; Cancel keeps it.
    void unsavedRecordingIsOfferedForSavingFirst() {
        QCOMPARE(frame_->currentRecording(), config_->workFilePath());
        ModalAnswer answer("btnCancel");
        run(75);
        QVERIFY(answer.answered());
        QCOMPARE(answer.boxName(), QString("dlgConfirmUber"));
        QVERIFY(answer.text().startsWith(langText(*texts_, 86)));
        QCOMPARE(frame_->states().state(), int(gui::Captured));
        QVERIFY(frame_->playerWindow() == nullptr);
        QVERIFY(std::filesystem::exists(config_->workFilePath()));
    }

    // Trim pressed twice (a double click): one trim view, not a second in its place.
    void aSecondTrimPressOpensNoSecondView() {
        player::CFlashViewer* v = openTrimView();
        QVERIFY(v);
        const QPointer<player::CFlashViewer> first(v);
        run(75);
        QTest::qWait(300);
        QVERIFY2(first, "the first trim view was thrown away");
        QCOMPARE(frame_->playerWindow(), v);
        QCOMPARE(frame_->states().state(), int(gui::Trimming));
        v->close();
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Ready), 10000);
    }

    void closingTheViewWithoutTrimmingAborts() {
        player::CFlashViewer* v = openTrimView();
        QVERIFY(v);
        v->close();
        QTRY_COMPARE_WITH_TIMEOUT(frame_->states().state(), int(gui::Ready), 10000);
        QVERIFY(frame_->playerWindow() == nullptr);
        QVERIFY(logged("CMainFrame::OnRecorder - trim abort"));
    }

    // The voice-over's silent replay through the frame: its time reports reach the
    // Control Pad's displays (total, progress), and Back (71) aborts it.
    void voiceOverReplayFeedsThePadAndAbortEndsIt() {
        std::filesystem::remove(config_->workFilePath());  // nothing unsaved to ask about
        run(55);
        QCOMPARE(frame_->states().state(), int(gui::VoiceOver));
        CControlPad* pad = frame_->pad();
        QVERIFY(pad);
        QCOMPARE(pad->shownFace(), int(gui::VoiceOver));
        run(59);
        QTRY_VERIFY_WITH_TIMEOUT(frame_->playerWindow() != nullptr, 20000);
        QVERIFY(logged("Playing file for overdub"));
        // Picture only: no control strip.
        QVERIFY(!frame_->playerWindow()->findChild<QAbstractButton*>("btnPlayPause"));
        // The first report gives the replay's length; then the bar follows the replay.
        QTRY_COMPARE_WITH_TIMEOUT(pad->knownTotal(), kLength, 10000);
        QCOMPARE(pad->remainingText(), QString("0:08"));
        QTRY_VERIFY_WITH_TIMEOUT(pad->progress() >= 25, 10000);
        run(71);
        QCOMPARE(frame_->states().state(), int(gui::Ready));
        QVERIFY(frame_->playerWindow() == nullptr);
        QVERIFY(logged("CMainFrame::OnRecorder - dubbing recorder abort"));
    }

    // Last: the damaged file heads the recent list afterwards.
    void garbageFileGivesTheEnginesMessageAndNoPlayer() {
        const QString junk = QString::fromStdString(session_->root() + "/junk.flv");
        QFile out(junk);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(32 * 1024, '\x5a'));
        out.close();
        frame_->openFromInstance(junk);
        QTRY_COMPARE_WITH_TIMEOUT(frame_->pad()->shownFace(), int(gui::Message), 20000);
        QVERIFY(frame_->playerWindow() == nullptr);
        QCOMPARE(frame_->states().state(), int(gui::Ready));
        frame_->command(1050);  // the Message's OK
        QTRY_COMPARE_WITH_TIMEOUT(frame_->pad()->shownFace(), int(gui::Ready), 5000);
    }
};

RECORDER_TEST(PlayerTrim);
#include "player_trim_test.moc"
