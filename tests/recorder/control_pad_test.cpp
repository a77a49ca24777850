// The Control Pad's faces: which controls each state shows, what the fixed
// buttons allow, the Message options, the countdown freeze and the zoom caption.
#include <QAbstractButton>
#include <QLabel>
#include <QTest>
#include <mutex>

#include "Registry.h"
#include "common/lang/CLanguageRes.h"
#include "common/log/CLogger.h"
#include "recorder/CControlPad.h"
#include "recorder/CStateMgr.h"

namespace {

// Collects the names of the buttons the pad would show, leaving out the three fixed ones that
// every face has, and sorts them so the comparison with a data row does not depend on the order of
// the children. Buttons of a face on its way out through deleteLater are still children, which is
// why the tests run processEvents before calling this.
QStringList gridButtons(const CControlPad& pad) {
    QStringList names;
    for (auto* b : pad.findChildren<QAbstractButton*>()) {
        const QString n = b->objectName();
        if (n == "btn1282" || n == "btn1122" || n == "btn1068") continue;
        if (b->isVisibleTo(&pad)) names << n;
    }
    names.sort();
    return names;
}

// One character per fixed button, in the order btn1282, btn1122, btn1068, '1' when enabled; "100"
// means only the first is enabled.
QString fixedEnabled(const CControlPad& pad) {
    QString s;
    for (const char* n : {"btn1282", "btn1122", "btn1068"})
        s += pad.findChild<QAbstractButton*>(n)->isEnabled() ? '1' : '0';
    return s;
}

QString buttonText(const CControlPad& pad, const char* name) {
    auto* b = pad.findChild<QAbstractButton*>(name);
    return b && b->isVisibleTo(&pad) ? b->text() : QString("<none>");
}

}  // namespace

// Each test builds its own pad, but texts_ and states_ are shared members, so init resets the
// state manager before every test; otherwise a flag set in one test, such as Zoomed, would change
// the captions of the next.
class ControlPadFaces : public QObject {
    Q_OBJECT
    CLanguageRes texts_{"en-US", LUMORA_DATA_DIR};
    CStateMgr states_;

    // The pad keeps pointers to texts_ and states_, so it must not outlive this object; the tests
    // hold it in a local unique_ptr, which keeps that true.
    std::unique_ptr<CControlPad> makePad() {
        CControlPad::Context ctx;
        ctx.texts = &texts_;
        ctx.states = &states_;
        auto pad = std::make_unique<CControlPad>(ctx);
        pad->show();
        return pad;
    }

private slots:
    // Qt Test calls init before each test function.
    void init() { states_ = CStateMgr(); }

    // Each row gives a state number, its sorted visible buttons joined by spaces, and the
    // fixed-button string; for "ready" (3) that is six buttons and "111", and rows with an empty
    // list are faces with no grid buttons at all.
    void eachFaceShowsItsControls_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("buttons");
        QTest::addColumn<QString>("fixed");  // help, options, exit enabled
        QTest::newRow("busy") << 0 << "" << "000";
        QTest::newRow("error") << 2 << "btn1051 btn1053" << "100";
        QTest::newRow("ready") << 3 << "btn1031 btn1054 btn1055 btn1059 btn1065 btn1371" << "111";
        QTest::newRow("captured") << 4 << "btn1031 btn1054 btn1055 btn1058 btn1059 btn1060 btn1061 btn1065 btn1371"
                                  << "111";
        QTest::newRow("recording") << 5 << "btn1054 btn1055 btn1056 btn1061 btn1288 btn1289 btn1401" << "100";
        QTest::newRow("paused") << 8 << "btn1054 btn1055 btn1056 btn1061 btn1289 btn1401" << "110";
        QTest::newRow("playing") << 9 << "" << "110";
        QTest::newRow("voice-over") << 10 << "btn1045 btn1047 btn1056 btn1061" << "110";
        QTest::newRow("annotating") << 11 << "" << "000";
        QTest::newRow("edit") << 13 << "btn1061 btn1287 btn1372" << "111";
        QTest::newRow("trimming") << 14 << "btn1061" << "110";
        QTest::newRow("selecting window") << 15 << "" << "100";
    }
    // Beyond the buttons, the pad must report back the same state number it was given through
    // faceWord.
    void eachFaceShowsItsControls() {
        QFETCH(int, state);
        QFETCH(QString, buttons);
        QFETCH(QString, fixed);
        auto pad = makePad();
        pad->setFace(CControlPad::faceWord(state));
        QCoreApplication::processEvents();  // the previous face goes with deleteLater
        QCOMPARE(gridButtons(*pad).join(' '), buttons);
        QCOMPARE(fixedEnabled(*pad), fixed);
        QCOMPARE(pad->shownFace(), state);
    }

    // One button, btn1054, keeps its name across the three faces and changes only its caption.
    void recordButtonSaysWhatItDoes() {
        auto pad = makePad();
        pad->setFace(CControlPad::faceWord(gui::Ready));
        QCOMPARE(buttonText(*pad, "btn1054"), QString("Record"));
        pad->setFace(CControlPad::faceWord(gui::Recording));
        QCoreApplication::processEvents();
        QCOMPARE(buttonText(*pad, "btn1054"), QString("Pause"));
        pad->setFace(CControlPad::faceWord(gui::Paused));
        QCoreApplication::processEvents();
        QCOMPARE(buttonText(*pad, "btn1054"), QString("Resume"));
    }

    // Option 0 of a message gives only btn1050; option 1 adds btn1066. The second message is set
    // while the first is still showing.
    void messageShowsCancelOnlyForAQuestion() {
        auto pad = makePad();
        pad->setFace(CControlPad::faceWord(gui::Captured));
        pad->setFace(CControlPad::faceWord(gui::Message, 0), "Plain note");
        QCoreApplication::processEvents();
        QCOMPARE(gridButtons(*pad).join(' '), QString("btn1050"));
        QCOMPARE(pad->findChild<QLabel*>("lblMessage")->text(), QString("Plain note"));
        pad->setFace(CControlPad::faceWord(gui::Message, 1), "Discard?");
        QCoreApplication::processEvents();
        QCOMPARE(gridButtons(*pad).join(' '), QString("btn1050 btn1066"));
        QCOMPARE(pad->findChild<QLabel*>("lblMessage")->text(), QString("Discard?"));
        // The face to return to is the one before the first message.
        QCOMPARE(pad->faceBeforeMessage(), int(gui::Captured));
    }

    // While a countdown runs, the fixed buttons stay enabled and a new face is ignored.
    // countdown(0) ends it and removes the countdown label, after which setFace takes effect
    // again.
    void countdownFreezesTheFaceUntilItEnds() {
        auto pad = makePad();
        pad->setFace(CControlPad::faceWord(gui::Ready));
        pad->countdown(3);
        QCOMPARE(fixedEnabled(*pad), QString("111"));
        pad->setFace(CControlPad::faceWord(gui::Paused));
        QCoreApplication::processEvents();
        QCOMPARE(pad->shownFace(), int(gui::Ready));  // dropped while counting
        QCOMPARE(pad->findChild<QLabel*>("lblCountdown")->text(), QString("3"));
        pad->countdown(1);
        QCOMPARE(pad->findChild<QLabel*>("lblCountdown")->text(), QString("1"));
        pad->countdown(0);
        pad->setFace(CControlPad::faceWord(gui::Recording));
        QCoreApplication::processEvents();
        QCOMPARE(pad->shownFace(), int(gui::Recording));
        QVERIFY(!pad->findChild<QLabel*>("lblCountdown"));
    }

    // Stop during the countdown: the face it covered comes back whole, not blank.
    void theFaceCoveredByAnEndedCountdownIsDrawnAgain() {
        // The grid is recorded before the countdown so the face drawn after it can be compared
        // with it button by button.
        auto pad = makePad();
        pad->setFace(CControlPad::faceWord(gui::Ready));
        const QStringList ready = gridButtons(*pad);
        QVERIFY(!ready.isEmpty());
        pad->countdown(3);
        pad->countdown(0);
        pad->setFace(CControlPad::faceWord(gui::Ready));
        QCoreApplication::processEvents();
        QCOMPARE(pad->shownFace(), int(gui::Ready));
        QCOMPARE(gridButtons(*pad), ready);
    }

    void zoomCaptionFollowsTheFlagInTheSameState() {
        // The forwarder receives log lines, possibly from a thread other than the test's, so the
        // lines are collected under a mutex. It is removed before the lines are read, so nothing
        // is added while they are checked.
        std::vector<std::string> lines;
        std::mutex m;
        CLogger::instance().start(QDir::tempPath().toStdString(), "1235");
        CLogger::instance().setForwarder([&](const std::string& line, unsigned long) {
            std::lock_guard<std::mutex> l(m);
            lines.push_back(line);
            return true;
        });
        auto pad = makePad();
        pad->setFace(CControlPad::faceWord(gui::Ready));
        QCOMPARE(buttonText(*pad, "btn1055"), QString("Zoom"));
        // The state stays Ready; only the Zoomed flag changes, and setting the same face again
        // must still redraw the caption.
        states_.setFlag(gui::Zoomed, true);
        pad->setFace(CControlPad::faceWord(gui::Ready));
        QCoreApplication::processEvents();
        QCOMPARE(buttonText(*pad, "btn1055"), QString("Unzoom"));
        CLogger::instance().setForwarder({});
        std::lock_guard<std::mutex> l(m);
        QVERIFY(!lines.empty());
        QVERIFY2(lines.back().find("Setting GUI state: Ready - zoomed") != std::string::npos, lines.back().c_str());
    }

    // None of these numbers is a face in the data table, so each setFace must leave the Captured
    // face in place; its row lists 9 grid buttons.
    void unusedStateNumbersKeepTheFace() {
        auto pad = makePad();
        pad->setFace(CControlPad::faceWord(gui::Captured));
        for (int s : {6, 7, 12, 16, 4095}) pad->setFace(CControlPad::faceWord(s));
        QCoreApplication::processEvents();
        QCOMPARE(pad->shownFace(), int(gui::Captured));
        QCOMPARE(gridButtons(*pad).size(), 9);
    }
};

// Adds this class to the registry under the name "ControlPadFaces".
RECORDER_TEST(ControlPadFaces);
#include "control_pad_test.moc"
