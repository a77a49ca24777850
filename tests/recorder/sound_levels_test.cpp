// The sound's levels while recording: when a source counts as silent long enough for
// the warning, that the warning comes once a recording, and the pad's meter.
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include "Registry.h"
#include "common/EngineCodes.h"
#include "recorder/CControlPad.h"
#include "recorder/CLevelMeter.h"
#include "recorder/CMiniBar.h"
#include "recorder/CStateMgr.h"
#include "recorder/SoundLevelWatch.h"

namespace {

// Feeds levels ten a second from `fromMs` for `ms`; the warnings found, OR-ed.
int feed(SoundLevelWatch& w, int mic, int desktop, std::int64_t fromMs, std::int64_t ms) {
    // Sends one update every 100 ms from fromMs up to but not including fromMs + ms. For example,
    // (0, 4900) sends t = 0, 100, ..., 4800, which is 49 updates.
    int found = 0;
    // OR-ing keeps any warning bit returned by any single update in the run.
    for (std::int64_t t = fromMs; t < fromMs + ms; t += 100) found |= w.update(mic, desktop, t);
    return found;
}

// Bit masks built from the source indices, in the same form as the flags update() returns.
constexpr int kMic = 1 << SoundLevelWatch::Mic, kDesktop = 1 << SoundLevelWatch::Desktop;

// Tests the silence warning, the meter's scale and how the control pad and mini bar show the
// levels.
class SoundLevels : public QObject {
    Q_OBJECT
private slots:
    // The rows fit a meter that maps -60..0 dBFS onto 0..100. For example, -30 dBFS gives (-30 +
    // 60) / 60 = 50%, and anything at or below -60 dBFS reads 0.
    void meterScale_data() {
        QTest::addColumn<int>("peak");
        QTest::addColumn<int>("level");
        QTest::newRow("nothing") << 0 << 0;
        QTest::newRow("-60 dBFS") << 33 << 0;
        QTest::newRow("-30 dBFS") << 1036 << 50;
        QTest::newRow("-6 dBFS") << 16423 << 90;
        QTest::newRow("full") << 32767 << 100;
    }
    void meterScale() {
        QFETCH(int, peak);
        QFETCH(int, level);
        QCOMPARE(codes::soundLevelPercent(peak), level);
    }

    // -1 means the source is not being recorded, and it never warns. A level equal to kSilentLevel
    // still counts as silent, while three above it does not.
    void silenceWarnsAfterFiveSecondsOnce_data() {
        QTest::addColumn<int>("mic");
        QTest::addColumn<int>("desktop");
        QTest::addColumn<int>("expected");
        QTest::newRow("a silent microphone") << 0 << -1 << kMic;
        QTest::newRow("a hissing but silent microphone") << SoundLevelWatch::kSilentLevel << -1 << kMic;
        QTest::newRow("a speaking microphone") << 60 << -1 << 0;
        QTest::newRow("quiet room noise") << SoundLevelWatch::kSilentLevel + 3 << -1 << 0;
        QTest::newRow("a silent desktop beside a microphone") << 50 << 0 << kDesktop;
        QTest::newRow("both silent") << 0 << 0 << (kMic | kDesktop);
        QTest::newRow("the desktop alone, playing") << -1 << 70 << 0;
    }
    // Each row runs the same timeline: silent for 4.9 s, the warning within the next 300 ms, then
    // 20 s with no repeat.
    void silenceWarnsAfterFiveSecondsOnce() {
        QFETCH(int, mic);
        QFETCH(int, desktop);
        QFETCH(int, expected);
        SoundLevelWatch w;
        w.begin();
        // Not before five seconds...
        QCOMPARE(feed(w, mic, desktop, 0, 4900), 0);
        // ...then at once...
        QCOMPARE(feed(w, mic, desktop, 4900, 300), expected);
        // ...and never again in this recording.
        QCOMPARE(feed(w, mic, desktop, 5200, 20000), 0);
        // After the warning, silent() reports the microphone as silent only in the rows that
        // warned about it.
        QCOMPARE(w.silent(SoundLevelWatch::Mic), (expected & kMic) != 0);
        // A new recording warns again.
        w.begin();
        // begin() clears the once-per-recording mark, and the clock keeps running from 30000. The
        // warning again comes within 5200 ms of the first update after begin().
        QCOMPARE(feed(w, mic, desktop, 30000, 5200), expected);
    }

    // Sound at 4000..4100 restarts the count. Silence from 4200 reaches the warning between 9100
    // and 9200, about five seconds later, not at 5000.
    void soundBetweenSilencesStartsTheCountAgain() {
        SoundLevelWatch w;
        w.begin();
        QCOMPARE(feed(w, 0, -1, 0, 4000), 0);
        QCOMPARE(feed(w, 40, -1, 4000, 200), 0);
        QCOMPARE(feed(w, 0, -1, 4200, 4900), 0);
        QCOMPARE(feed(w, 0, -1, 9100, 200), kMic);
        // Heard again: the warning may go from the pad, but is not given twice.
        QCOMPARE(feed(w, 50, -1, 9300, 500), 0);
        // warned() stays set once given, while silent() follows the latest level.
        QVERIFY(w.warned(SoundLevelWatch::Mic));
        QVERIFY(!w.silent(SoundLevelWatch::Mic));
        // A second long silence in the same recording brings no second warning.
        QCOMPARE(feed(w, 0, -1, 9800, 10000), 0);
    }

    // The minute with no reports adds nothing to the silent time. Only the stretch from 66000 on
    // carries the count past five seconds.
    void aPauseIsNotSilence() {
        SoundLevelWatch w;
        w.begin();
        QCOMPARE(feed(w, 0, -1, 0, 3000), 0);
        // Paused for a minute: no reports come.
        QCOMPARE(feed(w, 0, -1, 63000, 3000), 0);
        QCOMPARE(feed(w, 0, -1, 66000, 2100), kMic);
    }

    // A pad with only a state manager: the meter shows on the Recording and Paused faces. A level
    // of -1 hides that source's bar.
    void padShowsTheMeterOnRecordingFacesOnly() {
        CStateMgr states;
        CControlPad::Context ctx;
        ctx.states = &states;
        CControlPad pad(ctx);
        pad.setFace(gui::Ready);
        pad.setSoundLevels(40, -1);
        QVERIFY(!pad.levelMeter()->isVisibleTo(&pad));
        pad.setFace(gui::Recording);
        pad.setSoundLevels(40, -1);
        QVERIFY(pad.levelMeter()->isVisibleTo(&pad));
        auto* mic = pad.findChild<QProgressBar*>("barSoundMic");
        auto* desktop = pad.findChild<QProgressBar*>("barSoundDesktop");
        QVERIFY(mic && desktop);
        QCOMPARE(mic->value(), 40);
        QVERIFY(mic->isVisibleTo(&pad));
        QVERIFY(!desktop->isVisibleTo(&pad));
        // The warning takes the microphone's row.
        pad.setSoundWarning(SoundLevelWatch::Mic, "The microphone is silent");
        // With a warning set, a microphone at 0 hides its bar and the caption shows the warning,
        // while the desktop at 30 brings its bar into view.
        pad.setSoundLevels(0, 30);
        auto* caption = pad.findChild<QLabel*>("lblSoundMic");
        QVERIFY(caption);
        QCOMPARE(caption->text(), QString("The microphone is silent"));
        QVERIFY(!mic->isVisibleTo(&pad));
        QVERIFY(desktop->isVisibleTo(&pad));
        // A pause keeps it; the recording's end takes the meter away.
        pad.setFace(gui::Paused);
        // Paused keeps the meter, Captured removes it, and a new Recording with sound no longer
        // shows the old warning.
        QVERIFY(pad.levelMeter()->isVisibleTo(&pad));
        pad.setFace(gui::Captured);
        QVERIFY(!pad.levelMeter()->isVisibleTo(&pad));
        pad.setFace(gui::Recording);
        pad.setSoundLevels(10, -1);
        QVERIFY(caption->text() != QString("The microphone is silent"));
    }

    // The mini bar's two slim bars stay hidden until levels arrive. A level of -1 hides a bar
    // again, and a warning goes into the bar's tooltip.
    void miniBarShowsSlimBarsForTheRecordedSources() {
        CStateMgr states;
        CMiniBar bar({nullptr, &states, 0});
        bar.show();
        auto* mic = bar.findChild<QProgressBar*>("barMiniSoundMic");
        auto* desktop = bar.findChild<QProgressBar*>("barMiniSoundDesktop");
        QVERIFY(mic && desktop);
        QVERIFY(!mic->isVisible() && !desktop->isVisible());
        bar.setSoundLevels(30, 70);
        QVERIFY(mic->isVisible() && desktop->isVisible());
        QCOMPARE(mic->value(), 30);
        QCOMPARE(desktop->value(), 70);
        // No room for words: the warning is the bar's tooltip.
        bar.setSoundWarning(SoundLevelWatch::Desktop, "The desktop sound is silent");
        QCOMPARE(desktop->toolTip(), QString("The desktop sound is silent"));
        bar.setSoundLevels(30, -1);
        QVERIFY(!desktop->isVisible());
    }
};

}  // namespace

// Registers SoundLevels with the recorder test runner.
RECORDER_TEST(SoundLevels);

#include "sound_levels_test.moc"
