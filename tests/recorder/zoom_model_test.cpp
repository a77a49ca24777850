// The zoom rectangle's arithmetic: where a zoom lands, how it animates, when it
// pans and how fast, the lock, and the corner drags.
#include <QTest>

#include "Registry.h"
#include "recorder/overlay/WindowSelection.h"
#include "recorder/overlay/ZoomModel.h"

namespace {

constexpr int W = 1920, H = 1080;

// Runs ticks every tick period from t until the animation ends; returns the end time.
std::int64_t settle(ZoomModel& m, std::int64_t t, int x, int y, bool zoomed, bool locked = false) {
    for (int i = 0; i < 200 && (i == 0 || m.animating()); ++i) {
        t += ZoomModel::kTickUs;
        m.tick(t, x, y, zoomed, locked);
    }
    return t;
}

}  // namespace

class ZoomArithmetic : public QObject {
    Q_OBJECT
private slots:
    void zoomLandsAroundThePointerInsideTheScreen_data() {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("top");
        QTest::newRow("top-left corner") << 0 << 0 << 0 << 0;
        QTest::newRow("bottom-right corner") << W - 1 << H - 1 << W - 640 << H - 360;
        QTest::newRow("middle") << 960 << 540 << 960 - 320 << 540 - 180;
    }
    void zoomLandsAroundThePointerInsideTheScreen() {
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, left);
        QFETCH(int, top);
        ZoomModel m(W, H, 640, 360);
        QCOMPARE(m.toggle(false, false, 0), ZoomModel::kZoomed);
        m.tick(ZoomModel::kTickUs, x, y, false, false);
        // Half way the rectangle is between the screen and the zoom size.
        m.tick(ZoomModel::kZoomUs / 2, x, y, true, false);
        QVERIFY(m.rect().width > 640 && m.rect().width < W);
        settle(m, ZoomModel::kZoomUs / 2, x, y, true);
        QCOMPARE(m.rect(), (ZoomRect{left, top, 640, 360}));
    }

    void zoomOutReturnsToTheWholeScreenAndHidesTheCorners() {
        ZoomModel m(W, H, 640, 360);
        m.toggle(false, false, 0);
        std::int64_t t = settle(m, 0, 500, 500, true);
        QCOMPARE(m.toggle(true, false, t), ZoomModel::kUnzoomed);
        bool hidden = false;
        for (int i = 0; i < 30 && m.animating(); ++i) {
            t += ZoomModel::kTickUs;
            hidden = m.tick(t, 500, 500, false, false).hideCorners || hidden;
        }
        QVERIFY(hidden);
        QCOMPARE(m.rect(), (ZoomRect{0, 0, W, H}));
    }

    void aSecondToggleInsideTheAnimationIsIgnored() {
        ZoomModel m(W, H, 640, 360);
        QCOMPARE(m.toggle(false, false, 0), ZoomModel::kZoomed);
        QCOMPARE(m.toggle(true, false, ZoomModel::kZoomUs / 2), 0);
        QCOMPARE(m.toggle(false, true, 10), 0);
    }

    void zoomSizeIsClippedToTheScreen() {
        ZoomModel m(800, 600, 1280, 720);
        QCOMPARE(m.zoomWidth(), 800);
        QCOMPARE(m.zoomHeight(), 600);
    }

    void panFollowsThePointerAt1280PixelsASecond() {
        ZoomModel m(W, H, 640, 360);
        m.toggle(false, false, 0);
        std::int64_t t = settle(m, 0, 320, 540, true);  // left = 0
        QCOMPARE(m.rect().left, 0);
        // Pointer to the right edge of the view plus 640: a 640-pixel pan.
        const int x = 640 - 64 + 640;  // margin 64: target = x + 64 - 640
        t += ZoomModel::kTickUs;
        QVERIFY(m.tick(t, x, 540, true, false).moved);
        const std::int64_t started = t - 2 * ZoomModel::kTickUs;
        const std::int64_t end = settle(m, t, x, 540, true);
        QCOMPARE(m.rect().left, 640);
        // 640 pixels at 1280 a second: half a second, within one tick.
        QVERIFY2(std::llabs((end - started) - 500000) <= ZoomModel::kTickUs, qPrintable(QString::number(end - started)));
    }

    void noPanInsideTheMarginOrWhileLocked() {
        ZoomModel m(W, H, 640, 360);
        m.toggle(false, false, 0);
        std::int64_t t = settle(m, 0, 960, 540, true);
        const ZoomRect before = m.rect();
        // Well inside the view: more than a tenth of its width from every edge.
        t += ZoomModel::kTickUs;
        QVERIFY(!m.tick(t, before.left + 320, before.top + 180, true, false).moved);
        // Far outside, but locked.
        t += ZoomModel::kTickUs;
        QVERIFY(!m.tick(t, 10, 10, true, true).moved);
        QCOMPARE(m.rect(), before);
    }

    void cornerDrags() {
        ZoomModel m(W, H, 640, 360);
        m.toggle(false, false, 0);
        settle(m, 0, 960, 540, true);
        const ZoomRect r = m.rect();
        // No modifier: the whole rectangle moves with the corner.
        m.dragCorner(0, r.left + 10, r.top + 20, false, false);
        QCOMPARE(m.rect(), (ZoomRect{r.left + 10, r.top + 20, 640, 360}));
        // Shift on the bottom-right: resize, top-left fixed, never below 320 x 240.
        const ZoomRect s = m.rect();
        m.dragCorner(3, s.left + 100, s.top + 50, true, false);
        QCOMPARE(m.rect(), (ZoomRect{s.left, s.top, 320, 240}));
        // Ctrl keeps 640:360.
        m.dragCorner(3, s.left + 1280, s.top + 500, false, true);
        QCOMPARE(m.rect().width * 360, m.rect().height * 640);
        // Never off the screen.
        m.dragCorner(0, -500, -500, false, false);
        QCOMPARE(m.rect().left, 0);
        QCOMPARE(m.rect().top, 0);
        m.dragCorner(3, W + 900, H + 900, false, false);
        QCOMPARE(m.rect().left + m.rect().width, W);
        QCOMPARE(m.rect().top + m.rect().height, H);
    }

    // An area resized by a corner pans within the screen at its own size and
    // zooms out from that size, without a jump.
    void aResizedAreaPansAndZoomsOutAtItsOwnSize() {
        ZoomModel m(W, H, 640, 360);
        m.toggle(false, false, 0);
        std::int64_t t = settle(m, 0, 960, 540, true);
        const ZoomRect r = m.rect();
        m.dragCorner(3, r.left + 960, r.top + 540, true, false);  // 960 x 540, top-left kept
        QCOMPARE(m.rect(), (ZoomRect{r.left, r.top, 960, 540}));
        t += ZoomModel::kTickUs;
        m.tick(t, W - 1, H - 1, true, false);
        t = settle(m, t, W - 1, H - 1, true);
        QCOMPARE(m.rect(), (ZoomRect{W - 960, H - 540, 960, 540}));
        QCOMPARE(m.toggle(true, false, t), ZoomModel::kUnzoomed);
        t += ZoomModel::kTickUs / 4;
        m.tick(t, W - 1, H - 1, false, false);
        QVERIFY2(m.rect().width >= 960 && m.rect().width < 1100, qPrintable(QString::number(m.rect().width)));
        settle(m, t, W - 1, H - 1, false);
        QCOMPARE(m.rect(), (ZoomRect{0, 0, W, H}));
    }

    void lockToggles() {
        QCOMPARE(ZoomModel::toggleLock(false), ZoomModel::kZoomLocked);
        QCOMPARE(ZoomModel::toggleLock(true), ZoomModel::kZoomed);
        ZoomModel m(W, H, 640, 360);
        QCOMPARE(m.toggle(false, true, 0), ZoomModel::kZoomLocked);  // lock from unzoomed zooms in
    }
};

class WindowArea : public QObject {
    Q_OBJECT
private slots:
    void areaOfASelectedWindow_data() {
        QTest::addColumn<QRect>("window");  // left, top, right, bottom as x, y, x2, y2
        QTest::addColumn<bool>("ctrl");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<QRect>("area");
        auto r = [](int l, int t, int rr, int b) { return QRect(QPoint(l, t), QPoint(rr, b)); };
        QTest::newRow("square widens to 16:9, left edge stops at 0") << r(100, 100, 500, 500) << false << false
                                                                      << r(0, 100, 711, 500);
        QTest::newRow("wide grows in height around its middle") << r(0, 200, 1000, 500) << false << false
                                                                 << r(0, 69, 1000, 631);
        QTest::newRow("maximised window starting at -8") << r(-8, -8, 1928, 1088) << false << true
                                                          << r(0, 0, 1920, 1080);
        QTest::newRow("shift keeps the window") << r(300, 200, 700, 600) << false << true << r(300, 200, 700, 600);
        QTest::newRow("ctrl takes the zoom size") << r(300, 200, 700, 600) << true << false << r(300, 200, 940, 560);
        QTest::newRow("growth past the bottom moves up") << r(0, 900, 1000, 1070) << false << false
                                                          << r(0, 1080 - 562, 1000, 1080);
    }
    void areaOfASelectedWindow() {
        QFETCH(QRect, window);
        QFETCH(bool, ctrl);
        QFETCH(bool, shift);
        QFETCH(QRect, area);
        const SelectionArea a = selectionArea(window.left(), window.top(), window.right(), window.bottom(), 1920,
                                              1080, 640, 360, ctrl, shift);
        QCOMPARE(QRect(QPoint(a.left, a.top), QPoint(a.right, a.bottom)), area);
    }
};

RECORDER_TEST(ZoomArithmetic);
RECORDER_TEST(WindowArea);
#include "zoom_model_test.moc"
