// The Control Pad's Voice-over face: the player's time displays (messages
// 0x8009-0x800D), the recorder's start, pause and resume buttons with the
// two-second rule, the replay button's pause and resume, Stop and Back.
#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

#include "Registry.h"
#include "common/lang/CLanguageRes.h"
#include "recorder/CControlPad.h"
#include "recorder/CStateMgr.h"
#include "recorder/Texts.h"

namespace {

QAbstractButton* button(const CControlPad& pad, const QString& name) {
    for (auto* b : pad.findChildren<QAbstractButton*>(name))
        if (b->isVisibleTo(&pad)) return b;
    return nullptr;
}

QList<int> actions(const QSignalSpy& spy) {
    QList<int> out;
    for (const auto& args : spy) out << args.at(0).toInt();
    return out;
}

}  // namespace

class VoiceOverPad : public QObject {
    Q_OBJECT
    CLanguageRes texts_{"en-US", LUMORA_DATA_DIR};
    CStateMgr states_;
    std::int64_t nowMs_ = 100000;

    std::unique_ptr<CControlPad> makePad() {
        CControlPad::Context ctx;
        ctx.texts = &texts_;
        ctx.states = &states_;
        ctx.nowMs = [this] { return nowMs_; };
        auto pad = std::make_unique<CControlPad>(ctx);
        pad->show();
        pad->setFace(CControlPad::faceWord(gui::VoiceOver));
        return pad;
    }

    void press(CControlPad& pad, const QString& name) {
        QAbstractButton* b = button(pad, name);
        QVERIFY2(b, qPrintable(name + " is not on the pad"));
        QVERIFY2(b->isEnabled(), qPrintable(name + " is disabled"));
        b->click();
    }

private slots:
    void init() { nowMs_ = 100000; }

    // Each row: messages sent in order ("code:value" pairs), then what the pad shows.
    void timeDisplaysFollowThePlayer_data() {
        QTest::addColumn<QString>("messages");
        QTest::addColumn<int>("progress");
        QTest::addColumn<QString>("elapsed");
        QTest::addColumn<QString>("remaining");
        QTest::addColumn<int>("total");
        // The first time report: 0 elapsed, 95 s left; the known total is 95 s.
        QTest::newRow("first report") << "800B:0 800C:95" << 0 << "0:00" << "1:35" << 95;
        // A voice-over second (0x8009): bar and both labels, seconds padded below 10.
        QTest::newRow("time") << "800B:0 800C:95 8009:9" << 9 << "0:09" << "0:09" << 95;
        QTest::newRow("time past a minute") << "800B:0 800C:95 8009:61" << 64 << "1:01" << "1:01" << 95;
        // A time beyond the known total leaves the bar where it was, the labels still move.
        QTest::newRow("beyond the total") << "800B:0 800C:20 8009:10 8009:25" << 50 << "0:25" << "0:25" << 20;
        // No total known yet: the labels only.
        QTest::newRow("no total") << "8009:7" << 0 << "0:07" << "0:07" << 0;
        // A new progress maximum moves the bar alone.
        QTest::newRow("progress maximum") << "800B:0 800C:40 800A:30" << 75 << "0:00" << "0:40" << 40;
        // Elapsed (also the engine's length mark) moves the bar and the first label.
        QTest::newRow("elapsed") << "800B:0 800C:120 800B:60" << 50 << "1:00" << "2:00" << 120;
        // The total counts from the elapsed time of the first report.
        QTest::newRow("opened mid-way") << "800B:10 800C:30" << 25 << "0:10" << "0:30" << 40;
    }
    void timeDisplaysFollowThePlayer() {
        QFETCH(QString, messages);
        QFETCH(int, progress);
        QFETCH(QString, elapsed);
        QFETCH(QString, remaining);
        QFETCH(int, total);
        auto pad = makePad();
        press(*pad, "btn1047");
        for (const QString& m : messages.split(' ')) {
            const QStringList kv = m.split(':');
            pad->playerMessage(kv[0].toInt(nullptr, 16), kv[1].toInt());
        }
        QCOMPARE(pad->knownTotal(), total);
        QCOMPARE(pad->progress(), progress);
        QCOMPARE(pad->elapsedText(), elapsed);
        QCOMPARE(pad->remainingText(), remaining);
        auto* bar = pad->findChild<QProgressBar*>("prgReplay");
        QVERIFY(bar && bar->isVisibleTo(pad.get()));
        QCOMPARE(bar->value(), progress);
    }

    void displaysAndReplayWaitForTheNarratorToStart() {
        auto pad = makePad();
        QVERIFY(!pad->findChild<QLabel*>("lblReplayElapsed")->isVisibleTo(pad.get()));
        QVERIFY(!pad->findChild<QProgressBar*>("prgReplay")->isVisibleTo(pad.get()));
        QVERIFY(!button(*pad, "btn1045")->isEnabled());
        QSignalSpy queued(pad.get(), &CControlPad::actionRequested);
        press(*pad, "btn1047");
        QCOMPARE(actions(queued), QList<int>{59});
        QVERIFY(pad->voiceOverBegun());
        QVERIFY(button(*pad, "btn1045")->isEnabled());
        QVERIFY(pad->findChild<QLabel*>("lblReplayElapsed")->isVisibleTo(pad.get()));
        QVERIFY(pad->findChild<QLabel*>("lblReplayRemaining")->isVisibleTo(pad.get()));
        QVERIFY(pad->findChild<QLabel*>("aniRecording")->isVisibleTo(pad.get()));
        // The start button became the pause button; a second start cannot happen.
        QVERIFY(!button(*pad, "btn1047"));
        QCOMPARE(button(*pad, "btn1048")->text(), langText(texts_, 25));
        QCOMPARE(button(*pad, "btn1048")->toolTip(), langText(texts_, 75));
    }

    void pauseIsRefusedWithinTwoSecondsOfTheStart_data() {
        QTest::addColumn<int>("afterMs");
        QTest::addColumn<bool>("paused");
        QTest::newRow("at once") << 0 << false;
        QTest::newRow("1.999 s") << 1999 << false;
        QTest::newRow("2 s") << 2000 << true;
        QTest::newRow("5 s") << 5000 << true;
    }
    void pauseIsRefusedWithinTwoSecondsOfTheStart() {
        QFETCH(int, afterMs);
        QFETCH(bool, paused);
        auto pad = makePad();
        QSignalSpy queued(pad.get(), &CControlPad::actionRequested);
        press(*pad, "btn1047");
        nowMs_ += afterMs;
        press(*pad, "btn1048");
        QCOMPARE(actions(queued), paused ? (QList<int>{59, 61}) : (QList<int>{59}));
        QCOMPARE(button(*pad, "btn1049") != nullptr, paused);
        QCOMPARE(button(*pad, "btn1048") != nullptr, !paused);
    }

    void pauseAndResumeSwapTheButtonAndTheReplay() {
        auto pad = makePad();
        QSignalSpy queued(pad.get(), &CControlPad::actionRequested);
        press(*pad, "btn1047");
        nowMs_ += 3000;
        press(*pad, "btn1048");
        QCOMPARE(button(*pad, "btn1049")->text(), langText(texts_, 35));
        QVERIFY2(!button(*pad, "btn1045")->isEnabled(), "the replay cannot be driven while the recorder is paused");
        QVERIFY(!pad->findChild<QLabel*>("aniRecording")->isVisibleTo(pad.get()));
        press(*pad, "btn1049");
        QVERIFY(button(*pad, "btn1048"));
        QVERIFY(button(*pad, "btn1045")->isEnabled());
        QVERIFY(pad->findChild<QLabel*>("aniRecording")->isVisibleTo(pad.get()));
        // A pause right after a resume is allowed: the rule counts from the start.
        press(*pad, "btn1048");
        QCOMPARE(actions(queued), (QList<int>{59, 61, 62, 61}));
    }

    void replayButtonPausesAndResumes() {
        auto pad = makePad();
        QSignalSpy queued(pad.get(), &CControlPad::actionRequested);
        press(*pad, "btn1047");
        press(*pad, "btn1045");
        QVERIFY(!button(*pad, "btn1045"));
        press(*pad, "btn1046");
        press(*pad, "btn1045");
        QCOMPARE(actions(queued), (QList<int>{59, 63, 64, 63}));
        QVERIFY(button(*pad, "btn1046"));
    }

    void playerFinishedHidesTheReplayButton() {
        auto pad = makePad();
        press(*pad, "btn1047");
        press(*pad, "btn1045");
        pad->playerMessage(CControlPad::PlayerFinished, 0);
        QVERIFY(!button(*pad, "btn1045"));
        QVERIFY(!button(*pad, "btn1046"));
        // The recorder's own buttons stay.
        QVERIFY(button(*pad, "btn1048"));
        QVERIFY(button(*pad, "btn1056"));
    }

    // After the start Stop finishes (60) and Back aborts (71), stopping the animation;
    // before it they are the face's plain buttons, left to the frame.
    void stopAndBackDependOnTheStart_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("started");
        QTest::addColumn<int>("action");   // queued by the pad, 0: none
        QTest::addColumn<int>("control");  // handed to the frame, 0: none
        QTest::newRow("stop after start") << "btn1056" << true << 60 << 0;
        QTest::newRow("back after start") << "btn1061" << true << 71 << 0;
        QTest::newRow("stop before start") << "btn1056" << false << 0 << 1056;
        QTest::newRow("back before start") << "btn1061" << false << 0 << 1061;
    }
    void stopAndBackDependOnTheStart() {
        QFETCH(QString, name);
        QFETCH(bool, started);
        QFETCH(int, action);
        QFETCH(int, control);
        auto pad = makePad();
        if (started) press(*pad, "btn1047");
        QSignalSpy queued(pad.get(), &CControlPad::actionRequested);
        QSignalSpy pressed(pad.get(), &CControlPad::controlPressed);
        press(*pad, name);
        QCOMPARE(actions(queued), action ? QList<int>{action} : QList<int>{});
        QCOMPARE(actions(pressed), control ? QList<int>{control} : QList<int>{});
        QVERIFY(!pad->findChild<QLabel*>("aniRecording")->isVisibleTo(pad.get()));
    }

    void aNewFaceForgetsTheRun() {
        auto pad = makePad();
        press(*pad, "btn1047");
        pad->playerMessage(CControlPad::PlayerElapsed, 0);
        pad->playerMessage(CControlPad::PlayerRemaining, 30);
        pad->setFace(CControlPad::faceWord(gui::Captured));
        pad->setFace(CControlPad::faceWord(gui::VoiceOver));
        QVERIFY(!pad->voiceOverBegun());
        QCOMPARE(pad->knownTotal(), 0);
        QVERIFY(button(*pad, "btn1047"));
        QVERIFY(!button(*pad, "btn1045")->isEnabled());
    }
};

RECORDER_TEST(VoiceOverPad);
#include "voice_over_pad_test.moc"
