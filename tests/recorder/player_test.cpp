// The player window on its own: real files made with ffmpeg, real decoding, the
// real sound server (its null sink's monitor is recorded), the events the frame
// gets, pause, seek and the end, damaged files, and the trim view's arithmetic.
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "PlayerMedia.h"
#include "Registry.h"
#include "common/lang/CLanguageRes.h"
#include "recorder/Texts.h"
#include "recorder/player/CFlashViewer.h"

using player::CFlashViewer;
using namespace recorder_tests;

namespace {

// One report from the viewer's callback, its five ints kept in the order they arrive, so the
// checks can filter by action and read p1 to p3.
struct Event {
    int source, action, p1, p2, p3;
};

// A picture that was on screen, copied, with the time the viewer gave for it, so it can be matched
// to the file's picture at that time.
struct Sample {
    double time;
    QImage image;
};

// Power of one frequency in 16-bit mono samples (Goertzel).
double tonePower(const std::vector<int16_t>& s, double freq, int rate) {
    // For 1000 Hz at 44100 Hz the angle is about 0.1425 rad, giving k of about 1.9797; the loop
    // below keeps the last two filter outputs in a and b.
    const double k = 2 * std::cos(2 * M_PI * freq / rate);
    double a = 0, b = 0;
    for (int16_t v : s) {
        const double c = v + k * a - b;
        b = a;
        a = c;
    }
    // Dividing by the sample count lets recordings of different lengths be compared; empty input
    // returns 0 because a and b stay 0, and the max avoids dividing by zero.
    return (a * a + b * b - k * a * b) / std::max<std::size_t>(s.size(), 1);
}

// Frame rate of every recording made here; checkPictures turns a shown time into a frame index
// with it, so 1.2 s becomes picture 18.
constexpr int kFps = 15;

}  // namespace

// Tests one viewer at a time: each test builds a viewer, records its callback reports in events_,
// and checks the state and time reports, the pictures shown, and where needed the sound.
class Player : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    // Language texts loaded once in initTestCase; viewer() and the load-error check read them by
    // id.
    std::unique_ptr<CLanguageRes> texts_;
    // Every callback report from the current viewer, cleared each time viewer() builds a new one.
    std::vector<Event> events_;
    // Paths of the recordings made in initTestCase, all inside dir_, so they are removed with it.
    QString flv_, avi_, hd_, lossless_;

    // The callback appends to events_, so a test must read events_ only for the viewer it built
    // last; trim turns on the trim view that trimViewArithmetic inspects.
    std::unique_ptr<CFlashViewer> viewer(const QString& path, int length, int w, int h, bool trim = false) {
        events_.clear();
        CFlashViewer::Options o;
        o.path = path.toStdString();
        o.width = w;
        o.height = h;
        o.length = length;
        o.trim = trim;
        o.title = langText(*texts_, 110);
        o.trimText = langText(*texts_, 305);
        // The same text id is compared with the error box's text in
        // garbageFileShowsTheLoadErrorAndCloses.
        o.loadError = langText(*texts_, 351);
        return std::make_unique<CFlashViewer>(
            o, [this](int s, int a, int p1, int p2, int p3) { events_.push_back({s, a, p1, p2, p3}); });
    }
    // Collects p1 of every action-65 report in order; checkEvents and the pause test compare these
    // with the player's state constants.
    std::vector<int> states() const {
        std::vector<int> out;
        for (const auto& e : events_)
            if (e.action == 65) out.push_back(e.p1);
        return out;
    }
    // Plays to the end, keeping a picture and its time every quarter second.
    std::vector<Sample> playToTheEnd(CFlashViewer& v, int timeoutMs) {
        std::vector<Sample> samples;
        QElapsedTimer t;
        t.start();
        // Stops on completion or timeout; callers check the state afterwards, so a timeout fails
        // there rather than here.
        while (v.state() != player::StateCompleted && t.elapsed() < timeoutMs) {
            QTest::qWait(250);
            // Samples only while playing, so pictures held before start or after the end are not
            // checked; copy() keeps the stored picture from following later frames.
            if (!v.shownImage().isNull() && v.state() == player::StatePlaying)
                samples.push_back({v.shownTime(), v.shownImage().copy()});
        }
        return samples;
    }
    // Each sampled picture is the file's picture at its time, told apart from its neighbours.
    void checkPictures(const std::vector<Sample>& samples, const QString& path) {
        // With a sample every 250 ms even the 2 s files give about eight, so fewer than three
        // means playing barely ran.
        QVERIFY(samples.size() >= 3);
        const QSize size = samples.front().image.size();
        // Reference pictures are asked for at the shown size, so a shrunk full-HD picture is
        // compared at the same size.
        const auto ref = referencePictures(path, size.width(), size.height());
        QVERIFY(!ref.empty());
        for (const auto& s : samples) {
            // Rounds to the nearest picture: 2.5 s times 15 is 37.5, which lround makes 38.
            const int index = static_cast<int>(std::lround(s.time * kFps));
            QVERIFY2(index >= 0 && index < int(ref.size()), qPrintable(QString::number(s.time)));
            const double own = pictureDifference(s.image, ref[std::size_t(index)]);
            QVERIFY2(own < 4.0, qPrintable(QString("picture at %1 s differs by %2").arg(s.time).arg(own)));
            // Pictures two steps away must differ more than the matched one, so a picture shown at
            // the wrong time fails even when it is close to its reference.
            for (int n : {index - 2, index + 2}) {
                if (n < 0 || n >= int(ref.size())) continue;
                QVERIFY2(pictureDifference(s.image, ref[std::size_t(n)]) > own,
                         qPrintable(QString("picture at %1 s looks like picture %2").arg(s.time).arg(n)));
            }
        }
    }
    // The events of one whole playing: playing first, completed last, times that
    // only go forward and always add up to the length, ending at (length, 0).
    void checkEvents(int length) {
        const auto st = states();
        QVERIFY(!st.empty());
        QCOMPARE(st.front(), int(player::StatePlaying));
        QCOMPARE(st.back(), int(player::StateCompleted));
        // Starts below zero so a first time report of 0 passes the forward-only check.
        int last = -1;
        const Event* lastTime = nullptr;
        for (const auto& e : events_) {
            if (e.action == 65) QCOMPARE(e.source, 12);
            if (e.action != 66) continue;
            QCOMPARE(e.source, 12);
            QVERIFY2(e.p1 >= last, qPrintable(eventText()));
            // For a 4 s file a report of 1 must carry 3, so the two parts always sum to the
            // length.
            QCOMPARE(e.p1 + e.p2, length);
            last = e.p1;
            // Pointing into events_ holds because the vector is not changed during the loop.
            lastTime = &e;
        }
        QVERIFY(lastTime);
        QCOMPARE(lastTime->p1, length);
        QCOMPARE(lastTime->p2, 0);
    }
    QString eventText() const {
        QString out;
        for (const auto& e : events_) out += QString(" %1:%2/%3").arg(e.action).arg(e.p1).arg(e.p2);
        return out;
    }
    // Takes the vector by value so the caller's order is kept; an even count gives the upper
    // middle, index 2 of 4, and an empty one gives 1e9 so any threshold check fails.
    static double median(std::vector<double> v) {
        if (v.empty()) return 1e9;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

private slots:
    void initTestCase() {
        // LUMORA_DATA_DIR comes from the build and names where the language data lies.
        texts_ = std::make_unique<CLanguageRes>("en-US", LUMORA_DATA_DIR);
        flv_ = dir_.filePath("rec.flv");
        avi_ = dir_.filePath("rec.avi");
        hd_ = dir_.filePath("hd.flv");
        lossless_ = dir_.filePath("lossless.flv");
        // The lengths 4, 3, 2 and 2 must match the lengths later passed to viewer(), because
        // checkEvents compares the time reports with them.
        QVERIFY(makeRecording(flv_, 320, 240, 4, kFps, Profile::Flv));
        QVERIFY(makeRecording(avi_, 320, 240, 3, kFps, Profile::Avi));
        QVERIFY(makeRecording(hd_, 1920, 1080, 2, kFps, Profile::Flv));
        QVERIFY(makeRecording(lossless_, 320, 240, 2, kFps, Profile::FlvLossless));
    }

    void flvPlaysToTheEndWithItsPicturesAndSound() {
        QProcess parec;
        // parec writes raw 16-bit mono at 44.1 kHz from the null sink's monitor, the format the
        // code below reads back; it starts before load so the first sound is caught.
        parec.start("parec", {"--raw", "--format=s16le", "--rate=44100", "--channels=1", "--latency-msec=20",
                              "-d", "lumora_sink.monitor"});
        QVERIFY(parec.waitForStarted(10000));
        auto v = viewer(flv_, 4, 320, 240);
        v->load();
        QVERIFY(v->loaded());
        QCOMPARE(v->objectName(), QString("dlg229"));
        QElapsedTimer t;
        t.start();
        const auto samples = playToTheEnd(*v, 60000);
        QCOMPARE(v->state(), int(player::StateCompleted));
        // Played in about its own time: not skipped through, not stalled for long.
        QVERIFY2(t.elapsed() > 3500 && t.elapsed() < 20000, qPrintable(QString::number(t.elapsed())));
        // Gives the last sound time to reach the monitor before parec is stopped.
        QTest::qWait(300);
        parec.terminate();
        parec.waitForFinished(5000);
        const QByteArray raw = parec.readAllStandardOutput();
        checkEvents(4);
        checkPictures(samples, flv_);
        // At least half the file's 60 pictures must have been shown.
        QVERIFY2(v->picturesShown() >= 4 * kFps / 2, qPrintable(QString::number(v->picturesShown())));
        // Picture and sound together: half the pictures within 40 ms of the sound heard.
        std::vector<double> abs;
        for (double d : v->offsets()) abs.push_back(std::abs(d));
        std::sort(abs.begin(), abs.end());
        qInfo("A/V offset over %zu pictures: median %.1f ms, 90th percentile %.1f ms", abs.size(),
              1000 * median(abs), abs.empty() ? 0.0 : 1000 * abs[abs.size() * 9 / 10]);
        QVERIFY2(median(abs) < 0.040, qPrintable(QString("median A/V offset %1 s").arg(median(abs))));
        // Two bytes per sample; a trailing odd byte is dropped by the integer division.
        std::vector<int16_t> pcm(std::size_t(raw.size() / 2));
        std::memcpy(pcm.data(), raw.constData(), pcm.size() * 2);
        // More than one second of recorded sound at 44100 samples per second.
        QVERIFY2(pcm.size() > 44100, qPrintable(QString::number(pcm.size())));
        // 1370 Hz is a frequency the recording's 1 kHz tone does not contain; the tone must be 100
        // times stronger and also above a fixed floor, so silence cannot pass.
        const double tone = tonePower(pcm, 1000, 44100), other = tonePower(pcm, 1370, 44100);
        QVERIFY2(tone > 100 * other && tone > 1e5,
                 qPrintable(QString("1 kHz power %1, 1.37 kHz power %2").arg(tone).arg(other)));
    }

    void aviPlaysToTheEnd() {
        auto v = viewer(avi_, 3, 320, 240);
        v->load();
        const auto samples = playToTheEnd(*v, 60000);
        QCOMPARE(v->state(), int(player::StateCompleted));
        checkEvents(3);
        checkPictures(samples, avi_);
    }

    // A valid file whose sound lies two seconds after its pictures in file order (a
    // recording made from a microphone that delivers in bursts) plays like any other:
    // the player must read on past a full picture queue to reach the sound.
    void soundLateInFileOrderPlaysToTheEnd() {
        const QString lagged = dir_.filePath("lagged.flv");
        QVERIFY(delaySoundInFileOrder(flv_, lagged, 2000));
        // Two seconds of pictures at 15 per second is 30, so this confirms the helper really moved
        // the sound late before playing it.
        QVERIFY2(picturesBeforeFirstSound(lagged) >= 2 * kFps, qPrintable(QString::number(picturesBeforeFirstSound(lagged))));
        auto v = viewer(lagged, 4, 320, 240);
        v->load();
        const auto samples = playToTheEnd(*v, 30000);
        QCOMPARE(v->state(), int(player::StateCompleted));
        checkEvents(4);
        checkPictures(samples, lagged);
    }

    // The MP4 recording (H.264 + AAC) plays like the others.
    void mp4PlaysToTheEnd() {
        const QString mp4 = dir_.filePath("rec.mp4");
        QVERIFY(makeRecording(mp4, 320, 240, 2, kFps, Profile::Mp4));
        auto v = viewer(mp4, 2, 320, 240);
        v->load();
        const auto samples = playToTheEnd(*v, 60000);
        QCOMPARE(v->state(), int(player::StateCompleted));
        checkEvents(2);
        checkPictures(samples, mp4);
    }

    void losslessFlvPlaysToTheEnd() {
        auto v = viewer(lossless_, 2, 320, 240);
        v->load();
        const auto samples = playToTheEnd(*v, 60000);
        QCOMPARE(v->state(), int(player::StateCompleted));
        checkEvents(2);
        checkPictures(samples, lossless_);
    }

    void fullHdPlaysShrunkToTheScreen() {
        auto v = viewer(hd_, 2, 1920, 1080);
        v->load();
        const auto samples = playToTheEnd(*v, 60000);
        QCOMPARE(v->state(), int(player::StateCompleted));
        checkEvents(2);
        checkPictures(samples, hd_);
        // The whole window fits the screen, the picture keeps its shape.
        const QSize shown = samples.front().image.size();
        // 1920 by 1080 is about 1.778; the shown picture may differ from that ratio by at most
        // 0.02.
        QVERIFY(std::abs(double(shown.width()) / shown.height() - 16.0 / 9) < 0.02);
    }

    void pauseSeekAndReplayAfterTheEnd() {
        auto v = viewer(flv_, 4, 320, 240);
        v->load();
        // Waiting past half a second makes the pause fall mid-file rather than before the first
        // picture.
        QTRY_VERIFY_WITH_TIMEOUT(v->state() == player::StatePlaying && v->position() > 0.5, 20000);
        v->sendEvent("playpause", "0");
        QCOMPARE(v->state(), int(player::StatePaused));
        QCOMPARE(states().back(), int(player::StatePaused));
        // After a short settle, both the clock and the shown picture must stay unchanged for 600
        // ms while paused.
        QTest::qWait(100);
        const double at = v->position(), shownAt = v->shownTime();
        QTest::qWait(600);
        QCOMPARE(v->position(), at);
        QCOMPARE(v->shownTime(), shownAt);
        // A seek while paused shows the picture there and stays paused.
        v->seek(2.5);
        // Within one picture (1/15 s, about 0.067 s) plus 10 ms of 2.5 s.
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(v->shownTime() - 2.5) < 1.0 / kFps + 0.01, 10000);
        QCOMPARE(v->state(), int(player::StatePaused));
        // At 2.5 s in the 4 s file the time report must read 2 played and 2 left.
        QVERIFY(std::any_of(events_.begin(), events_.end(),
                            [](const Event& e) { return e.action == 66 && e.p1 == 2 && e.p2 == 2; }));
        v->sendEvent("playpause", "0");
        QCOMPARE(v->state(), int(player::StatePlaying));
        QTRY_COMPARE_WITH_TIMEOUT(v->state(), int(player::StateCompleted), 30000);
        // After the end the same call plays again from the start.
        v->sendEvent("playpause", "0");
        QCOMPARE(v->state(), int(player::StatePlaying));
        // The same playpause call after completion restarts near zero instead of staying at the
        // end.
        QVERIFY(v->position() < 1.0);
        QTRY_VERIFY_WITH_TIMEOUT(v->shownTime() < 1.0 && v->picturesShown() > 0, 10000);
    }

    void cutOffFilePlaysWhatIsThereAndEnds() {
        QFile in(flv_);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray all = in.readAll();
        const QString cut = dir_.filePath("cut.flv");
        QFile out(cut);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // Keeps only the first half of the bytes, so the file stops partway through its stream.
        out.write(all.left(all.size() / 2));
        out.close();
        auto v = viewer(cut, 4, 320, 240);
        v->load();
        QVERIFY(v->loaded());
        QTRY_COMPARE_WITH_TIMEOUT(v->state(), int(player::StateCompleted), 30000);
        QVERIFY(v->picturesShown() > 0);
    }

    void garbageFileShowsTheLoadErrorAndCloses() {
        const QString junk = dir_.filePath("junk.flv");
        QFile out(junk);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // A fixed seed makes the junk bytes the same on every run, so a failure can be repeated.
        std::mt19937 rng(7);
        QByteArray bytes(64 * 1024, 0);
        for (auto& b : bytes) b = char(rng());
        out.write(bytes);
        out.close();
        auto v = viewer(junk, 4, 320, 240);
        v->load();
        QVERIFY(!v->loaded());
        QMessageBox* box = nullptr;
        QTRY_VERIFY((box = v->findChild<QMessageBox*>("dlgPlayerError")) != nullptr && box->isVisible());
        QCOMPARE(box->text(), langText(*texts_, 351));
        // A file that fails to load must send no state reports, and playpause must not start one.
        QVERIFY(states().empty());
        v->sendEvent("playpause", "0");  // nothing to play: nothing happens
        QVERIFY(states().empty());
        box->accept();
        v->close();
        // Closing after the error produces exactly one report, with action 89 from source 8.
        QCOMPARE(events_.size(), std::size_t(1));
        QCOMPARE(events_.back().action, 89);
        QCOMPARE(events_.back().source, 8);
    }

    // Positions of the two up-downs, set in this order, and what they give: the
    // marks in ms (length 10 s) and the kept part's edges on the bar 59..241.
    void trimViewArithmetic_data() {
        // Each row applies its moves in order, then gives the expected up-down values, the kept
        // label's pixel edges and the start and end marks in ms.
        QTest::addColumn<QList<int>>("moves");  // pairs: control (0 left, 1 right), position
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("right");
        QTest::addColumn<int>("leftPos");
        QTest::addColumn<int>("rightPos");
        QTest::newRow("untouched") << QList<int>{} << 1 << 10000 << 59 << 241 << 0 << 100;
        // Start is position times length times 10 ms, 20 giving 2000; end is position plus one
        // times that, 60 giving 6100.
        QTest::newRow("both moved") << QList<int>{0, 20, 1, 60} << 2000 << 6100 << 95 << 169 << 20 << 60;
        QTest::newRow("right at 99") << QList<int>{0, 50, 1, 99} << 5000 << 10000 << 150 << 240 << 50 << 99;
        // Left set to 80 above right at 30 is held one below it, at 29, giving 2900 to 3100 ms.
        QTest::newRow("left crosses right") << QList<int>{1, 30, 0, 80} << 2900 << 3100 << 113 << 114 << 29 << 30;
        // Right set to 10 below left at 70 is held at 70, giving 7000 to 7100 ms.
        QTest::newRow("right crosses left") << QList<int>{0, 70, 1, 10} << 7000 << 7100 << 186 << 187 << 70 << 70;
        // Left at 100 ends at 99 with right at 100, so the kept part is the last 100 ms.
        QTest::newRow("both at the end") << QList<int>{0, 100} << 9900 << 10000 << 240 << 241 << 99 << 100;
    }
    void trimViewArithmetic() {
        QFETCH(QList<int>, moves);
        auto v = viewer(flv_, 10, 320, 240, true);
        auto* left = v->findChild<QSpinBox*>("spn1322");
        auto* right = v->findChild<QSpinBox*>("spn1323");
        auto* kept = v->findChild<QLabel*>("lblTrimStatic");
        auto* trim = v->findChild<QAbstractButton*>("btn1372");
        QVERIFY(left && right && kept && trim);
        QCOMPARE(left->geometry(), QRect(QPoint(25, 260), QPoint(56, 282)));
        QCOMPARE(trim->geometry(), QRect(QPoint(278, 260), QPoint(316, 282)));
        QCOMPARE(kept->palette().color(QPalette::Window), QColor(0, 255, 0));
        // Moves are applied pairwise in the row's order, which matters for the crossing rows.
        for (int i = 0; i + 1 < moves.size(); i += 2) (moves[i] == 0 ? left : right)->setValue(moves[i + 1]);
        QTEST(left->value(), "leftPos");
        QTEST(right->value(), "rightPos");
        QTEST(kept->geometry().left(), "left");
        QTEST(kept->geometry().left() + kept->geometry().width(), "right");
        QVERIFY(kept->geometry().width() >= 1);
        trim->click();
        // One trim click gives exactly one report, with the marks in p2 and p3.
        QCOMPARE(events_.size(), std::size_t(1));
        const Event e = events_.back();
        QCOMPARE(e.source, 5);
        QCOMPARE(e.action, 60);
        QCOMPARE(e.p1, 1);
        QTEST(e.p2, "start");
        QTEST(e.p3, "end");
        QVERIFY(e.p2 < e.p3);
    }

    void closingTheTrimViewAborts() {
        auto v = viewer(flv_, 4, 320, 240, true);
        v->load();
        QTRY_COMPARE_WITH_TIMEOUT(v->state(), int(player::StatePlaying), 20000);
        v->close();
        // Closing the trim view while playing must end with action 104 and send no action-89
        // report, unlike closing after a load error.
        QCOMPARE(events_.back().action, 104);
        QVERIFY(std::none_of(events_.begin(), events_.end(), [](const Event& e) { return e.action == 89; }));
    }
};

RECORDER_TEST(Player);
#include "player_test.moc"
