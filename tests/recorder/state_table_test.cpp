// The GUI state manager: previous state, modes, flags and what each mode allows.
#include <QTest>

#include "Registry.h"
#include "recorder/CStateMgr.h"

// Tests CStateMgr: previous-state tracking, modes, flags and mayDo permissions.
class StateTable : public QObject {
    Q_OBJECT
private slots:
    // Setting Paused twice must not make Paused its own previous state; Recording stays the
    // previous one.
    void sameStateTwiceKeepsThePrevious() {
        CStateMgr m;
        m.setState(gui::Recording);
        m.setState(gui::Paused);
        m.setState(gui::Paused);
        QCOMPARE(m.state(), int(gui::Paused));
        QCOMPARE(m.previousState(), int(gui::Recording));
    }

    // Message does not change the mode, so the permissions stay those of RecordingMode.
    void messageWhileRecordingKeepsTheRecordingMode() {
        CStateMgr m;
        m.setState(gui::Recording);
        m.setState(gui::Message);
        QCOMPARE(m.mode(), int(gui::RecordingMode));
        QVERIFY(m.mayDo(2));   // the record key still pauses
        QVERIFY(!m.mayDo(5));  // and no new recording starts
    }

    // Busy switches to BusyMode but is not stored as the previous state. After Busy,
    // previousState() still names Captured.
    void busyIsNeverThePreviousState() {
        CStateMgr m;
        m.setState(gui::Captured);
        m.setState(gui::Busy);
        QCOMPARE(m.mode(), int(gui::BusyMode));
        m.setState(gui::Recording);
        QCOMPARE(m.previousState(), int(gui::Captured));
    }

    // States are given as raw numbers. The "keeps" rows, including the unknown 42, leave the mode
    // as it was.
    void modesFollowTheStates_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("mode");
        QTest::newRow("busy") << 0 << int(gui::BusyMode);
        QTest::newRow("error") << 2 << int(gui::IdleMode);
        QTest::newRow("captured") << 4 << int(gui::IdleMode);
        QTest::newRow("paused") << 8 << int(gui::RecordingMode);
        QTest::newRow("playing") << 9 << int(gui::PlayingMode);
        QTest::newRow("voice-over") << 10 << int(gui::VoiceOverMode);
        QTest::newRow("annotating keeps") << 11 << int(gui::RecordingMode);
        QTest::newRow("edit") << 13 << int(gui::EditMode);
        QTest::newRow("trimming") << 14 << int(gui::TrimmingMode);
        QTest::newRow("selecting window") << 15 << int(gui::RecordingMode);
        QTest::newRow("unknown keeps") << 42 << int(gui::RecordingMode);
    }
    void modesFollowTheStates() {
        QFETCH(int, state);
        QFETCH(int, mode);
        CStateMgr m;
        m.setState(gui::Recording);  // the "keeps" rows start from the recording mode
        m.setState(state);
        QCOMPARE(m.mode(), mode);
    }

    void permissions_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("allowed");  // the questions answered yes, 0..12
        QTest::newRow("idle") << 3 << QString("0 3 4 5 6 9 10");
        QTest::newRow("recording") << 5 << QString("0 2 3 4 6 8");
        QTest::newRow("busy") << 0 << QString("3 4");
        QTest::newRow("voice-over") << 10 << QString("0 3 4 6 12");
        QTest::newRow("playing") << 9 << QString("0 3 4 6");
    }
    // Asks each question from 0 to 13 in order and joins the yes answers with spaces. A row
    // therefore matches only if exactly those numbers are allowed.
    void permissions() {
        QFETCH(int, state);
        QFETCH(QString, allowed);
        CStateMgr m;
        m.setState(state);
        QStringList yes;
        for (int x = 0; x <= 13; ++x)
            if (m.mayDo(x)) yes << QString::number(x);
        QCOMPARE(yes.join(' '), allowed);
    }

    // logName adds " - zoomed" while Zoomed is set, and " - zoomlocked" once ZoomLocked is also
    // set. Edit gives an empty string whatever the flags.
    void zoomFlagsNameTheLogLine() {
        CStateMgr m;
        QCOMPARE(QString(m.logName(gui::Ready)), QString("Ready"));
        m.setFlag(gui::Zoomed, true);
        QCOMPARE(QString(m.logName(gui::Ready)), QString("Ready - zoomed"));
        QCOMPARE(QString(m.logName(gui::Paused)), QString("Paused - zoomed"));
        m.setFlag(gui::ZoomLocked, true);
        QCOMPARE(QString(m.logName(gui::Paused)), QString("Paused - zoomlocked"));
        QCOMPARE(QString(m.logName(gui::Edit)), QString());  // Edit has no log name
        QVERIFY(!m.flag(7));  // never set: false
    }
};

// Registers StateTable with the recorder test runner.
RECORDER_TEST(StateTable);
#include "state_table_test.moc"
