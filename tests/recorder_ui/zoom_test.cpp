// Zoom and pan as a person uses them while recording: the hot key zooms onto the
// pointer, the zoomed area follows the pointer, the lock holds it, the corner
// markers move and resize it, annotation draws over a frozen screen, and a
// picked window becomes the recorded area. What counts is the file: the screen
// shows a pattern whose every pixel says where it is, so each decoded picture
// tells which part of the screen it shows.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "recorder_ui/Frames.h"
#include "recorder_ui/RecorderUiFixture.h"
#include "recorder_ui/Scene.h"  // last: Xlib's macros

namespace uitest {
namespace {

constexpr int kW = 1024, kH = 768;        // the private desktop's screen
constexpr int kOutW = 640, kOutH = 480;   // the recording's picture size
constexpr int kZoomW = 320, kZoomH = 240; // twice enlarged: the pan has room to run
constexpr double kPeriod = 0.1;           // 10 pictures a second

// The overlay markers' colours: the zoom colour and the lock colour (settings'
// defaults, 0xRRGGBB).
constexpr std::uint32_t kZoomColour = 0xFF683F, kLockColour = 0x00FF00;

struct Area {
    int x = 0, y = 0, w = 0, h = 0;
};

std::string describe(const Area& a) {
    return "(" + std::to_string(a.x) + ", " + std::to_string(a.y) + ") " + std::to_string(a.w) + " x " +
           std::to_string(a.h);
}

// Within a few screen pixels: the pattern's blocks are 8 pixels, the fit averages
// hundreds of them.
bool near(const Shown& s, const Area& a, double tol = 3.5) {
    return s.ok && std::abs(s.left - a.x) <= tol && std::abs(s.top - a.y) <= tol && std::abs(s.width - a.w) <= tol &&
           std::abs(s.height - a.h) <= tol;
}

const Area kWhole{0, 0, kW, kH};

class RecorderZoom : public RecorderUiTest {
protected:
    void SetUp() override {
        RecorderUiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        scene_ = std::make_unique<Scene>(desktop_->display());
        ASSERT_TRUE(scene_->ok());
        ASSERT_EQ(scene_->width(), kW);
        ASSERT_EQ(scene_->height(), kH);
        ASSERT_TRUE(scene_->paintBackground(pattern::at));
        // Lossless, so the pattern's colours come back exactly.
        cfg->compression = "lossless";
        cfg->alternateEncoding = false;
        cfg->frameRate = "10";
        cfg->recordMouseHalo = false;
        cfg->zoomWidth = kZoomW;
        cfg->zoomHeight = kZoomH;
        cfg->recWidth = kOutW;
        cfg->recHeight = kOutH;
        // The Control Pad in the bottom-left corner (clamped into the screen),
        // out of the areas the tests zoom onto.
        cfg->wbxpos = "0";
        cfg->wbypos = "10000";
    }
    void TearDown() override {
        scene_.reset();  // before the desktop's X server goes
        RecorderUiTest::TearDown();
    }

    // A hot key with Shift, as fingers press it: Shift down, the key, Shift up.
    bool shifted(const std::string& key) {
        return desktop_->xdotool({"keydown", "Shift_L"}) && desktop_->xdotool({"key", key}) &&
               desktop_->xdotool({"keyup", "Shift_L"});
    }

    bool pointTo(int x, int y) {
        return desktop_->xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    }

    // The zoom rectangle as the corner markers frame it; nothing while they are hidden.
    static std::optional<Area> marked(const Face& f) {
        const json::Value* tl = f.window("wndCorner0");
        const json::Value* br = f.window("wndCorner3");
        if (!tl || !br) return std::nullopt;
        Area a;
        a.x = (*tl)["x"].asInt() + 5;
        a.y = (*tl)["y"].asInt() + 5;
        a.w = (*br)["x"].asInt() + 11 - a.x;
        a.h = (*br)["y"].asInt() + 11 - a.y;
        return a;
    }
    Face waitMarked(const Area& want, const std::string& what) {
        return waitFace(
            [&](const Face& f) {
                const auto a = marked(f);
                return a && a->x == want.x && a->y == want.y && a->w == want.w && a->h == want.h;
            },
            kStepMs, what + " " + describe(want));
    }

    // Another program's window takes the keyboard (a click on it), so hot keys
    // reach only the engine's hooks, not the Control Pad's shortcuts.
    void focusElsewhere() {
        other_ = scene_->openWindow(880, 40, 120, 80, 0x404040, "other");
        ASSERT_NE(other_, 0u);
        ASSERT_TRUE(scene_->waitPlaced(other_, {880, 40, 120, 80}, kStepMs)) << "the other window was not placed";
        ASSERT_TRUE(desktop_->click(940, 80));
    }

    // Records from the Control Pad; the log time the file's clock starts at.
    long long startRecording() {
        startDorvin();
        waitPadFace(gui::Ready);
        recordFromPad();
        EXPECT_TRUE(logHas("EncoderThread::run - starting loop", kStepMs));
        const auto t = logTimes(engineLog(), "EncoderThread::run - starting loop");
        return t.empty() ? -1 : t.back();
    }

    // The wall time (log clock, ms) of a picture at t seconds into the file: the
    // file's clock stands still while the recording is paused.
    double wallOf(double t, long long started) {
        if (pauses_.empty()) {
            const std::string log = engineLog();
            const auto paused = logTimes(log, "EncoderThread: Recorder Pause");
            const auto resumed = logTimes(log, "EncoderThread: Recorder Resumed");
            std::size_t r = 0;
            for (long long p : paused) {
                if (p < started) continue;
                while (r < resumed.size() && resumed[r] < p) ++r;
                if (r == resumed.size()) break;
                pauses_.emplace_back(p, resumed[r]);
            }
            pauses_.emplace_back(-1, -1);  // read once
        }
        double w = static_cast<double>(started) + t * 1000.0;
        for (const auto& [p, r] : pauses_)
            if (p >= 0 && w >= static_cast<double>(p)) w += static_cast<double>(r - p);
        return w;
    }

    struct Seen {
        double t;
        Shown s;
    };
    // Stops, then what every picture of the file shows.
    std::vector<Seen> stopAndRead(Pictures* keep = nullptr) {
        clickPad("btn1056");
        waitState(gui::Captured);
        const std::string work = cfg->workFilePath();
        EXPECT_TRUE(proctest::waitUntil([&] { return rectest::probe(work).ok; }, kStepMs)) << work;
        Pictures ps = decodePictures(work, kOutW, kOutH);
        EXPECT_GT(ps.list.size(), 10u) << "no pictures decoded from " << work;
        std::vector<Seen> out;
        for (const auto& p : ps.list) out.push_back({p.t, shownArea(ps, p)});
        if (keep) *keep = std::move(ps);
        return out;
    }

    static std::string story(const std::vector<Seen>& seen) {
        std::string s;
        for (const auto& x : seen) {
            char t[16];
            std::snprintf(t, sizeof t, "%.2f ", x.t);
            s += t + uitest::describe(x.s) + "\n";
        }
        return s;
    }

    // Index of the first picture from `from` on that shows a, or -1.
    static int firstAt(const std::vector<Seen>& seen, const Area& a, int from = 0) {
        for (int i = std::max(0, from); i < static_cast<int>(seen.size()); ++i)
            if (near(seen[static_cast<std::size_t>(i)].s, a)) return i;
        return -1;
    }

    // A left-button drag from (x0, y0) to (x1, y1) in a few steps, a modifier held.
    void drag(int x0, int y0, int x1, int y1, const std::string& modifier = {}) {
        if (!modifier.empty()) {
            ASSERT_TRUE(desktop_->xdotool({"keydown", modifier}));
        }
        // Not --sync: xdotool waits for a motion that never comes when the
        // pointer is already there.
        ASSERT_TRUE(desktop_->xdotool({"mousemove", std::to_string(x0), std::to_string(y0)}));
        proctest::sleepMs(100);
        ASSERT_TRUE(desktop_->xdotool({"mousedown", "1"}));
        constexpr int kSteps = 5;
        for (int k = 1; k <= kSteps; ++k) {
            ASSERT_TRUE(pointTo(x0 + (x1 - x0) * k / kSteps, y0 + (y1 - y0) * k / kSteps));
            proctest::sleepMs(40);  // a hand's pace: the program sees every step
        }
        ASSERT_TRUE(desktop_->xdotool({"mouseup", "1"}));
        if (!modifier.empty()) {
            ASSERT_TRUE(desktop_->xdotool({"keyup", modifier}));
        }
    }

    // Drags the corner marker (0 top-left .. 3 bottom-right) by (dx, dy), taking
    // it by its arms' crossing.
    void dragMarker(int corner, int dx, int dy, const std::string& modifier = {}) {
        const std::string name = "wndCorner" + std::to_string(corner);
        Face f = waitFace([&](const Face& x) { return x.window(name) != nullptr; }, kStepMs, "the marker " + name);
        const json::Value* w = f.window(name);
        ASSERT_NE(w, nullptr);
        const int ax = (corner == 0 || corner == 2) ? 2 : 14, ay = (corner == 0 || corner == 1) ? 2 : 14;
        const int x = (*w)["x"].asInt() + ax, y = (*w)["y"].asInt() + ay;
        drag(x, y, x + dx, y + dy, modifier);
    }

    std::unique_ptr<Scene> scene_;
    unsigned long other_ = 0;
    std::vector<std::pair<long long, long long>> pauses_;
};

// By both screen capture methods: the copying one reads the whole screen every
// picture, the mirror one only what changed; a still screen must zoom alike.
class RecorderZoomBy : public RecorderZoom, public ::testing::WithParamInterface<const char*> {};

TEST_P(RecorderZoomBy, HotKeyZoomsOntoThePointerInOneSecondAndThePanFollowsIt) {
    cfg->frameMode = GetParam();
    const long long started = startRecording();
    ASSERT_GE(started, 0);
    focusElsewhere();
    ASSERT_TRUE(pointTo(600, 380));
    proctest::sleepMs(1000);  // a second of the whole screen first

    // F9: a one-second zoom onto the pointer, the area centred on it.
    const long long pressed = localMsOfDay();
    ASSERT_TRUE(desktop_->key("F9"));
    const Area zoomed{440, 260, kZoomW, kZoomH};
    Face f = waitMarked(zoomed, "the markers around the zoomed area");
    EXPECT_TRUE(f.flag(1)) << "not zoomed: " << f.raw();
    EXPECT_FALSE(f.flag(2)) << "locked without the lock key: " << f.raw();
    proctest::sleepMs(600);

    // Past the right margin (a tenth of the zoom width, 32 pixels): the area
    // follows until the pointer is that far inside again.
    ASSERT_TRUE(pointTo(900, 380));
    const Area right{900 + 32 - kZoomW, 260, kZoomW, kZoomH};
    waitMarked(right, "the area panned right");
    proctest::sleepMs(600);  // a few pictures of it
    // Up and left, both margins: 647 pixels at 1280 a second.
    ASSERT_TRUE(pointTo(40, 60));
    const Area upLeft{40 - 32, 60 - 32, kZoomW, kZoomH};
    waitMarked(upLeft, "the area panned up and left");
    proctest::sleepMs(600);  // a few pictures of the settled area

    // F9 again: back to the whole screen, the markers gone.
    ASSERT_TRUE(desktop_->key("F9"));
    f = waitFace([](const Face& x) { return !x.flag(1) && !marked(x); }, kStepMs, "the zoom out to end");
    proctest::sleepMs(600);
    const std::vector<Seen> seen = stopAndRead();
    ASSERT_FALSE(seen.empty());
    SCOPED_TRACE("what the pictures show:\n" + story(seen));

    EXPECT_TRUE(near(seen.front().s, kWhole)) << "the recording did not start with the whole screen";
    EXPECT_TRUE(near(seen.back().s, kWhole)) << "the recording did not end with the whole screen";
    for (const auto& x : seen) EXPECT_TRUE(x.s.ok) << "a picture at " << x.t << " s does not show the pattern";

    // The zoom in: from the first picture that is no longer the whole screen to
    // the first at the zoomed area, one second within a few pictures.
    int z0 = -1;
    for (int i = 0; i < static_cast<int>(seen.size()); ++i)
        if (seen[static_cast<std::size_t>(i)].s.ok && !near(seen[static_cast<std::size_t>(i)].s, kWhole, 6)) {
            z0 = i;
            break;
        }
    ASSERT_GT(z0, 0) << "the zoom never showed";
    const int z1 = firstAt(seen, zoomed, z0);
    ASSERT_GT(z1, z0) << "the zoomed area " << describe(zoomed) << " never showed";
    // Not a jump: the pictures of that second show the way in.
    EXPECT_GE(z1 - z0, 5) << "the zoom in jumped instead of moving";
    const double zoomTime = seen[static_cast<std::size_t>(z1)].t - seen[static_cast<std::size_t>(z0)].t;
    EXPECT_GE(zoomTime, 1.0 - 3 * kPeriod) << "the zoom in was too quick";
    EXPECT_LE(zoomTime, 1.0 + 5 * kPeriod) << "the zoom in was too slow";
    // The first zoomed picture came soon after the key: the hot key's way through
    // the engine and the recorder, under sanitizers on a busy machine.
    const double firstAfter = static_cast<double>(started) / 1000.0 + seen[static_cast<std::size_t>(z0)].t -
                              static_cast<double>(pressed) / 1000.0;
    EXPECT_GE(firstAfter, -kPeriod) << "the zoom showed before the key was pressed";
    EXPECT_LE(firstAfter, 2.0) << "the zoom showed long after the key";
    // On the way the area shrinks steadily towards the pointer: its place is the
    // same fraction of the way as its size.
    double lastWidth = kW + 1;
    for (int i = z0; i < z1; ++i) {
        const Shown& s = seen[static_cast<std::size_t>(i)].s;
        const double g = 1.0 - (s.width - kZoomW) / (kW - kZoomW);
        EXPECT_NEAR(s.left, g * zoomed.x, 8) << "at " << seen[static_cast<std::size_t>(i)].t;
        EXPECT_NEAR(s.top, g * zoomed.y, 8) << "at " << seen[static_cast<std::size_t>(i)].t;
        EXPECT_NEAR(s.height, kZoomH + (1.0 - g) * (kH - kZoomH), 8) << "at " << seen[static_cast<std::size_t>(i)].t;
        EXPECT_LE(s.width, lastWidth + 3) << "the area grew during the zoom in at " << seen[static_cast<std::size_t>(i)].t;
        lastWidth = s.width;
    }

    // The pan right: straight along the row.
    const int r1 = firstAt(seen, right, z1);
    ASSERT_GT(r1, z1) << "the area panned right " << describe(right) << " never showed";
    for (int i = z1; i <= r1; ++i) {
        const Shown& s = seen[static_cast<std::size_t>(i)].s;
        EXPECT_NEAR(s.top, zoomed.y, 3.5) << "the pan right left its row at " << seen[static_cast<std::size_t>(i)].t;
        EXPECT_NEAR(s.width, kZoomW, 3.5);
        EXPECT_NEAR(s.height, kZoomH, 3.5);
    }

    // The pan up and left: on the straight line, at 1280 pixels a second.
    const int u1 = firstAt(seen, upLeft, r1);
    ASSERT_GT(u1, r1) << "the area panned up and left " << describe(upLeft) << " never showed";
    int u0 = u1;
    while (u0 > r1 && !near(seen[static_cast<std::size_t>(u0 - 1)].s, right)) --u0;
    const double dx = upLeft.x - right.x, dy = upLeft.y - right.y;
    const double distance = std::sqrt(dx * dx + dy * dy);
    ASSERT_LT(u0, u1) << "the pan jumped: no picture on the way";
    double lastG = 0;
    for (int i = u0; i < u1; ++i) {
        const Shown& s = seen[static_cast<std::size_t>(i)].s;
        const double gx = (s.left - right.x) / dx, gy = (s.top - right.y) / dy;
        EXPECT_NEAR(gx, gy, 0.04) << "off the straight line at " << seen[static_cast<std::size_t>(i)].t;
        EXPECT_GE(gx, lastG - 0.02) << "the pan went back at " << seen[static_cast<std::size_t>(i)].t;
        EXPECT_NEAR(s.width, kZoomW, 3.5);
        lastG = gx;
    }
    // From the first picture on the way to the first at the end: the pan's time
    // less the two ticks it starts ahead, within two pictures' periods (a picture
    // is stamped at the start of its period) and a late tick or two.
    const double visible = distance / 1280.0 - 2 * 0.067;
    const double panTime = seen[static_cast<std::size_t>(u1)].t - seen[static_cast<std::size_t>(u0)].t;
    EXPECT_GE(panTime, visible - 2 * kPeriod - 0.05) << "the pan was too quick";
    EXPECT_LE(panTime, visible + 4 * kPeriod) << "the pan was too slow";

    // The zoom out ends at the whole screen.
    EXPECT_GE(firstAt(seen, kWhole, u1), u1) << "the zoom out never reached the whole screen";
    EXPECT_TRUE(logHas("TogglePan - zoom in", 0));
    EXPECT_TRUE(logHas("TogglePan - zoom out", 0));
}

INSTANTIATE_TEST_SUITE_P(CaptureMethods, RecorderZoomBy, ::testing::Values("gdi", "mirror"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });


TEST_F(RecorderZoom, LockHoldsTheAreaAndTheMarkersMoveAndResizeItWithoutShowingInThePictures) {
    const long long started = startRecording();
    ASSERT_GE(started, 0);
    focusElsewhere();
    ASSERT_TRUE(pointTo(600, 380));
    proctest::sleepMs(500);

    // The lock key from the whole screen zooms in locked.
    ASSERT_TRUE(shifted("F9"));
    const Area zoomed{440, 260, kZoomW, kZoomH};
    Face f = waitMarked(zoomed, "the markers around the locked area");
    EXPECT_TRUE(f.flag(1) && f.flag(2)) << "not zoomed and locked: " << f.raw();
    proctest::sleepMs(600);
    // Locked: the pointer goes where it would pan, and nothing follows.
    ASSERT_TRUE(pointTo(1000, 700));
    proctest::sleepMs(800);
    ASSERT_TRUE(pointTo(30, 30));
    proctest::sleepMs(800);
    f = face();
    ASSERT_TRUE(marked(f));
    EXPECT_EQ(describe(*marked(f)), describe(zoomed)) << "the locked area moved with the pointer";

    // The bottom-right marker dragged: the whole area moves along.
    dragMarker(3, -100, -50);
    const Area moved{340, 210, kZoomW, kZoomH};
    waitMarked(moved, "the area moved by its marker");
    proctest::sleepMs(600);
    // With Shift: resized, the top-left corner where it was.
    dragMarker(3, 80, 60, "shift");
    const Area resized{340, 210, 400, 300};
    waitMarked(resized, "the area resized by its marker");
    proctest::sleepMs(600);
    // With Ctrl from the top-left: the axis that moved more leads, the zoom
    // size's 4:3 holds, the bottom-right corner stays.
    dragMarker(0, -40, -10, "ctrl");
    const Area kept{300, 180, 440, 330};
    waitMarked(kept, "the area resized in proportion");
    proctest::sleepMs(600);

    // The lock key again: unlocked, and the area follows the pointer once more,
    // at its new size and inside the screen (a tenth of 440 as the margin).
    ASSERT_TRUE(shifted("F9"));
    f = waitFace([](const Face& x) { return x.flag(1) && !x.flag(2); }, kStepMs, "the lock to come off");
    ASSERT_TRUE(pointTo(1000, 300));
    const Area panned{kW - 440, 180, 440, 330};
    waitMarked(panned, "the resized area panned to the right edge");
    proctest::sleepMs(600);
    ASSERT_TRUE(desktop_->key("F9"));
    waitFace([](const Face& x) { return !x.flag(1) && !marked(x); }, kStepMs, "the zoom out to end");
    proctest::sleepMs(300);

    Pictures ps;
    const std::vector<Seen> seen = stopAndRead(&ps);
    ASSERT_FALSE(seen.empty());
    SCOPED_TRACE("what the pictures show:\n" + story(seen));
    const int z1 = firstAt(seen, zoomed);
    ASSERT_GT(z1, 0) << "the locked area never showed";
    const int m1 = firstAt(seen, moved, z1);
    ASSERT_GT(m1, z1) << "the moved area never showed";
    // Until the drag the area stayed put, and the drag moved it along its way.
    int held = 0;
    for (int i = z1; i < m1; ++i) {
        const Shown& s = seen[static_cast<std::size_t>(i)].s;
        if (near(s, zoomed)) ++held;
        EXPECT_TRUE(s.left <= zoomed.x + 3.5 && s.top <= zoomed.y + 3.5 && std::abs(s.width - kZoomW) <= 3.5)
            << "the locked area went elsewhere at " << seen[static_cast<std::size_t>(i)].t << " s: "
            << uitest::describe(s);
    }
    EXPECT_GE(held, 15) << "the locked area was not held while the pointer moved";
    const int r1 = firstAt(seen, resized, m1);
    ASSERT_GT(r1, m1) << "the resized area never showed";
    const int k1 = firstAt(seen, kept, r1);
    ASSERT_GT(k1, r1) << "the area resized in proportion never showed";
    const int p1 = firstAt(seen, panned, k1);
    ASSERT_GT(p1, k1) << "the resized area panned never showed";
    // The zoom out starts from the resized area: it only grows.
    double lastWidth = panned.w - 3.5;
    for (std::size_t i = static_cast<std::size_t>(p1); i < seen.size(); ++i) {
        if (!seen[i].s.ok) continue;
        EXPECT_GE(seen[i].s.width, lastWidth - 3.5) << "the area jumped smaller at " << seen[i].t << " s";
        lastWidth = std::max(lastWidth, seen[i].s.width);
    }

    // The markers stand outside the area: no picture of a zoomed area at rest
    // holds their colours. (While a marker is dragged the picture and the markers
    // are taken at different moments, so a marker may show for a picture; the
    // whole screen shows them and the Control Pad's own colours.)
    int atRest = 0;
    for (std::size_t i = 1; i + 1 < ps.list.size() && i + 1 < seen.size(); ++i) {
        const Shown& s = seen[i].s;
        if (!s.ok || s.width > 2 * kZoomW) continue;
        const Area a{static_cast<int>(std::lround(s.left)), static_cast<int>(std::lround(s.top)),
                     static_cast<int>(std::lround(s.width)), static_cast<int>(std::lround(s.height))};
        if (!near(seen[i - 1].s, a) || !near(seen[i + 1].s, a)) continue;
        ++atRest;
        const Picture& p = ps.list[i];
        EXPECT_LE(pixelsLike(ps, p, kZoomColour, 40), 2) << "the zoom colour at " << p.t << " s";
        EXPECT_LE(pixelsLike(ps, p, kLockColour, 40), 2) << "the lock colour at " << p.t << " s";
    }
    EXPECT_GE(atRest, 30) << "too few pictures of the zoomed area at rest";
}

// The screen after a change made during annotation: the same pattern, another mark.
std::uint32_t changedPattern(int x, int y) { return (pattern::at(x, y) & 0xFFFF00u) | 0x5Au; }

// Pixels of the picture carrying the pattern's blue mark.
int withMark(const Pictures& ps, const Picture& p, int mark) {
    int n = 0;
    for (int y = 0; y < ps.height; y += 4)
        for (int x = 0; x < ps.width; x += 4)
            if (std::abs(ps.px(p, x, y)[2] - mark) <= 4) ++n;
    return n;
}

TEST_F(RecorderZoom, AnnotationDrawsOverAFrozenScreenAndEscapeBringsTheLiveScreenBack) {
    const long long started = startRecording();
    ASSERT_GE(started, 0);
    focusElsewhere();
    ASSERT_TRUE(pointTo(700, 300));
    proctest::sleepMs(500);

    // Shift+F12: the screen freezes under a full-screen window that takes the pen.
    ASSERT_TRUE(shifted("F12"));
    Face f = waitFace(
        [](const Face& x) {
            const json::Value* w = x.window("wndAnnotation");
            return x.flag(0) && w && (*w)["w"].asInt() == kW && (*w)["h"].asInt() == kH;
        },
        kStepMs, "the annotation window over the whole screen");
    proctest::sleepMs(300);  // its first paint
    // A line across, drawn with the left button held (the pen: 3 pixels, green).
    drag(300, 200, 700, 200);
    proctest::sleepMs(300);
    // The screen changes below the frozen picture.
    ASSERT_TRUE(scene_->paintBackground(changedPattern));
    const long long changedAt = localMsOfDay();
    proctest::sleepMs(1000);
    const long long escAt = localMsOfDay();
    ASSERT_TRUE(desktop_->key("Escape"));
    f = waitFace([](const Face& x) { return !x.flag(0) && !x.window("wndAnnotation"); }, kStepMs,
                 "the annotation to end");
    const long long endedAt = localMsOfDay();
    proctest::sleepMs(1000);

    Pictures ps;
    const std::vector<Seen> seen = stopAndRead(&ps);
    ASSERT_FALSE(ps.list.empty());
    // The line in the picture: the whole screen at 0.625, so row 125, columns
    // 188 to 437.
    const int lineY = 200 * kOutH / kH, x0 = 300 * kOutW / kW, x1 = 700 * kOutW / kW;
    int frozen = 0, live = 0;
    for (const auto& p : ps.list) {
        const double wall = wallOf(p.t, started);
        const int green = pixelsLike(ps, p, kLockColour, 60);
        const int onLine = pixelsLike(ps, p, kLockColour, 60, x0 + 4, lineY - 4, x1 - 4, lineY + 5);
        if (wall > static_cast<double>(changedAt) + 300 && wall < static_cast<double>(escAt) - 100) {
            ++frozen;
            // Drawn where the pen went, nowhere else.
            EXPECT_GE(onLine, (x1 - x0 - 8) * 3 / 2) << "the drawn line is not in the picture at " << p.t << " s";
            EXPECT_GE(onLine, green * 9 / 10) << "the pen's colour away from the line at " << p.t << " s";
            // Still the picture from before the change.
            EXPECT_GT(withMark(ps, p, pattern::kMark), 3000) << "the frozen screen changed at " << p.t << " s";
            EXPECT_LT(withMark(ps, p, 0x5A), 50) << "the change showed through the frozen screen at " << p.t << " s";
        } else if (wall > static_cast<double>(endedAt) + 400) {
            ++live;
            EXPECT_LE(green, 5) << "the drawing outlived the annotation at " << p.t << " s";
            EXPECT_GT(withMark(ps, p, 0x5A), 3000) << "the live screen did not come back at " << p.t << " s";
        }
    }
    EXPECT_GE(frozen, 3) << "too few pictures of the annotated screen";
    EXPECT_GE(live, 3) << "too few pictures after the annotation";
}

// A plain window the recording is pointed at: 400 x 200, wider than the zoom
// size's 4:3.
constexpr Area kPicked{300, 100, 400, 200};
constexpr std::uint32_t kPickedColour = 0x2E8B57;

struct PickCase {
    const char* name;
    const char* modifier;  // held while the button is let go
    Area area;             // what the recording shows
    Area window;           // where the window is afterwards
    Area placed = kPicked;  // where the window is opened
};
const PickCase kPickCases[] = {
    // Widened to 4:3 around the window, half the growth above.
    {"Plain", "", {300, 50, 400, 300}, kPicked},
    // Shift: the window's own area.
    {"Shift", "Shift_L", kPicked, kPicked},
    // Ctrl: the window is resized to the zoom size.
    {"Ctrl", "Control_L", {300, 100, kZoomW, kZoomH}, {300, 100, kZoomW, kZoomH}},
    // On the right half: the screen's width bounds the area, not its height.
    {"RightHalf", "", {560, 50, 400, 300}, {560, 100, 400, 200}, {560, 100, 400, 200}},
    // At the right edge, narrower than 4:3: widened, the widening pushed back inside.
    {"RightEdge", "", {624, 300, 400, 300}, {784, 300, 240, 300}, {784, 300, 240, 300}},
};
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class RecorderWindowPick : public RecorderZoom, public ::testing::WithParamInterface<PickCase> {
protected:
    // The crosshair of the Selecting window face, pressed and dragged onto (x, y).
    void pressCrosshairAndPoint(int x, int y) {
        clickPad("btn1401");
        dragCrosshairTo(x, y);
    }

    // The crosshair of the Selecting window face shown now, pressed and dragged onto (x, y).
    void dragCrosshairTo(int x, int y) {
        Face f = waitFace(
            [](const Face& v) {
                const auto c = v.padControl("lbl1404");
                return v.state() == 15 && c && c->w > 0;
            },
            kStepMs, "the crosshair of the Selecting window face");
        const auto c = f.padControl("lbl1404");
        ASSERT_TRUE(c);
        ASSERT_TRUE(desktop_->xdotool({"mousemove", "--sync", std::to_string(c->centreX()), std::to_string(c->centreY())}));
        ASSERT_TRUE(desktop_->xdotool({"mousedown", "1"}));
        constexpr int kSteps = 6;
        for (int k = 1; k <= kSteps; ++k) {
            ASSERT_TRUE(desktop_->xdotool({"mousemove", std::to_string(c->centreX() + (x - c->centreX()) * k / kSteps),
                                           std::to_string(c->centreY() + (y - c->centreY()) * k / kSteps)}));
            proctest::sleepMs(60);
        }
    }

    // The highlight's four bars frame the window.
    Face waitHighlight(const Area& w) {
        return waitFace(
            [&](const Face& v) {
                int l = 1 << 20, t = 1 << 20, r = -1, b = -1, n = 0;
                for (const auto* x : v.windows()) {
                    if ((*x)["name"].asString() != "wndHighlight") continue;
                    ++n;
                    l = std::min(l, (*x)["x"].asInt());
                    t = std::min(t, (*x)["y"].asInt());
                    r = std::max(r, (*x)["x"].asInt() + (*x)["w"].asInt());
                    b = std::max(b, (*x)["y"].asInt() + (*x)["h"].asInt());
                }
                return n == 4 && l == w.x && t == w.y && r == w.x + w.w && b == w.y + w.h;
            },
            kStepMs, "the highlight around the window " + describe(w));
    }
};

// Colour of the picture at (x, y) is the window's.
bool isPicked(const Pictures& ps, const Picture& p, int x, int y) {
    const unsigned char* c = ps.px(p, std::clamp(x, 0, ps.width - 1), std::clamp(y, 0, ps.height - 1));
    return std::abs(c[0] - 0x2E) <= 12 && std::abs(c[1] - 0x8B) <= 12 && std::abs(c[2] - 0x57) <= 12;
}

TEST_P(RecorderWindowPick, ThePickedWindowBecomesTheLockedArea) {
    const PickCase& pc = GetParam();
    const long long started = startRecording();
    ASSERT_GE(started, 0);
    const Area& placed = pc.placed;
    const unsigned long win = scene_->openWindow(placed.x, placed.y, placed.w, placed.h, kPickedColour, "picked");
    ASSERT_NE(win, 0u);
    ASSERT_TRUE(scene_->waitPlaced(win, {placed.x, placed.y, placed.w, placed.h}, kStepMs))
        << "the window was not placed where it asked";
    proctest::sleepMs(500);
    const long long readyAt = localMsOfDay();

    pressCrosshairAndPoint(placed.x + placed.w / 2, placed.y + placed.h / 2);
    waitHighlight(placed);
    if (*pc.modifier) {
        ASSERT_TRUE(desktop_->xdotool({"keydown", pc.modifier}));
    }
    ASSERT_TRUE(desktop_->xdotool({"mouseup", "1"}));
    if (*pc.modifier) {
        ASSERT_TRUE(desktop_->xdotool({"keyup", pc.modifier}));
    }

    // Recording again, zoomed and locked onto the area, the window where expected.
    Face f = waitMarked(pc.area, "the markers around the picked area");
    EXPECT_EQ(f.state(), gui::Recording);
    EXPECT_TRUE(f.flag(1) && f.flag(2)) << "not zoomed and locked: " << f.raw();
    EXPECT_TRUE(scene_->waitPlaced(win, {pc.window.x, pc.window.y, pc.window.w, pc.window.h}, kStepMs))
        << "the window is not at " << describe(pc.window);
    const long long settledAt = localMsOfDay();
    proctest::sleepMs(1000);
    const long long stopAt = localMsOfDay();

    Pictures ps;
    stopAndRead(&ps);
    int checked = 0;
    for (const auto& p : ps.list) {
        const double wall = wallOf(p.t, started);
        if (wall < static_cast<double>(settledAt) + 300 || wall > static_cast<double>(stopAt)) continue;
        ++checked;
        // The window's edges where the area puts them in the picture: its colour
        // three pixels inside, not its colour three pixels outside (or the
        // picture's edge when the window's edge is the area's).
        const double sx = static_cast<double>(kOutW) / pc.area.w, sy = static_cast<double>(kOutH) / pc.area.h;
        const int l = static_cast<int>(std::lround((pc.window.x - pc.area.x) * sx));
        const int r = static_cast<int>(std::lround((pc.window.x + pc.window.w - pc.area.x) * sx));
        const int t = static_cast<int>(std::lround((pc.window.y - pc.area.y) * sy));
        const int b = static_cast<int>(std::lround((pc.window.y + pc.window.h - pc.area.y) * sy));
        for (int k = 1; k < 10; ++k) {
            const int y = t + (b - t) * k / 10, x = l + (r - l) * k / 10;
            EXPECT_TRUE(isPicked(ps, p, std::max(l, 0) + 3, y)) << "left edge, row " << y << " at " << p.t << " s";
            EXPECT_TRUE(isPicked(ps, p, std::min(r, kOutW) - 4, y)) << "right edge, row " << y << " at " << p.t;
            EXPECT_TRUE(isPicked(ps, p, x, std::max(t, 0) + 3)) << "top edge, column " << x << " at " << p.t;
            EXPECT_TRUE(isPicked(ps, p, x, std::min(b, kOutH) - 4)) << "bottom edge, column " << x << " at " << p.t;
            if (l > 3) EXPECT_FALSE(isPicked(ps, p, l - 4, y)) << "beside the left edge, row " << y;
            else EXPECT_TRUE(isPicked(ps, p, 0, y)) << "the picture's left column, row " << y;
            if (r < kOutW - 3) EXPECT_FALSE(isPicked(ps, p, r + 3, y)) << "beside the right edge, row " << y;
            else EXPECT_TRUE(isPicked(ps, p, kOutW - 1, y)) << "the picture's right column, row " << y;
            if (t > 3) EXPECT_FALSE(isPicked(ps, p, x, t - 4)) << "above the top edge, column " << x;
            else EXPECT_TRUE(isPicked(ps, p, x, 0)) << "the picture's top row, column " << x;
            if (b < kOutH - 3) EXPECT_FALSE(isPicked(ps, p, x, b + 3)) << "below the bottom edge, column " << x;
            else EXPECT_TRUE(isPicked(ps, p, x, kOutH - 1)) << "the picture's bottom row, column " << x;
        }
        if (HasFailure()) break;  // one picture tells the story
    }
    EXPECT_GE(checked, 4) << "too few pictures of the picked area";
    // The highlight shows only while the recording is paused: no picture after
    // the resume holds its black bars.
    long long resumedAt = -1;
    for (long long r : logTimes(engineLog(), "EncoderThread: Recorder Resumed"))
        if (r >= readyAt && resumedAt < 0) resumedAt = r;
    ASSERT_GE(resumedAt, 0) << "the recording never went on after the selection";
    // The Control Pad is left out of the pictures over the desktop's wallpaper (the
    // pattern): black there would be a bar too.
    for (const auto& p : ps.list) {
        if (wallOf(p.t, started) < static_cast<double>(resumedAt) - 50) continue;
        int longest = 0, atX = -1, atY = -1;
        for (int y = 0; y < kOutH && longest < 40; y += 2)
            for (int x = 0, run = 0; x < kOutW; ++x) {
                const unsigned char* c = ps.px(p, x, y);
                run = (c[0] < 24 && c[1] < 24 && c[2] < 24) ? run + 1 : 0;
                if (run > longest) {
                    longest = run;
                    atX = x;
                    atY = y;
                }
            }
        EXPECT_LT(longest, 40) << "a black bar in the picture at " << p.t << " s, ending at (" << atX << ", " << atY
                               << ") of the picture";
    }
    EXPECT_TRUE(logHas("Incoming Window coordinates: left=" + std::to_string(placed.x) +
                           ", top=" + std::to_string(placed.y) + ", right=" + std::to_string(placed.x + placed.w) +
                           ", bottom=" + std::to_string(placed.y + placed.h),
                       0));
}

INSTANTIATE_TEST_SUITE_P(Modifiers, RecorderWindowPick, ::testing::ValuesIn(kPickCases),
                         [](const ::testing::TestParamInfo<PickCase>& i) { return std::string(i.param.name); });

TEST_F(RecorderWindowPick, RightClickCancelsAndTheRecordingGoesOnUnzoomed) {
    const long long started = startRecording();
    ASSERT_GE(started, 0);
    const unsigned long win = scene_->openWindow(kPicked.x, kPicked.y, kPicked.w, kPicked.h, kPickedColour, "picked");
    ASSERT_TRUE(scene_->waitPlaced(win, {kPicked.x, kPicked.y, kPicked.w, kPicked.h}, kStepMs));
    proctest::sleepMs(500);
    pressCrosshairAndPoint(kPicked.x + kPicked.w / 2, kPicked.y + kPicked.h / 2);
    waitHighlight(kPicked);
    ASSERT_TRUE(logHas("EncoderThread: Recorder Pause", kStepMs)) << "the selection did not pause the recording";
    ASSERT_TRUE(desktop_->xdotool({"click", "3"}));
    Face f = waitFace(
        [](const Face& v) {
            for (const auto* x : v.windows())
                if ((*x)["name"].asString() == "wndHighlight") return false;
            return v.state() == gui::Recording && v.padFace() == gui::Recording;
        },
        kStepMs, "the recording to go on without the highlight");
    EXPECT_FALSE(f.flag(1)) << "zoomed after a cancel: " << f.raw();
    ASSERT_TRUE(desktop_->xdotool({"mouseup", "1"}));
    const long long resumedAt = localMsOfDay();
    proctest::sleepMs(1500);
    f = face();
    EXPECT_EQ(f.state(), gui::Recording);
    EXPECT_FALSE(f.flag(1));
    EXPECT_FALSE(marked(f)) << "markers after a cancel";
    EXPECT_EQ(scene_->geometry(win).w, kPicked.w) << "the window was resized";

    const std::vector<Seen> seen = stopAndRead();
    ASSERT_FALSE(seen.empty());
    int after = 0;
    for (const auto& x : seen) {
        EXPECT_TRUE(near(x.s, kWhole, 6) || !x.s.ok) << "not the whole screen at " << x.t << " s: " << uitest::describe(x.s);
        if (wallOf(x.t, started) > static_cast<double>(resumedAt) + 300) ++after;
    }
    EXPECT_GE(after, 5) << "the recording did not go on after the cancel";
}

// The selection can be given up every way a person tries: Escape before the drag,
// Escape during it, and a click on another window before it. The face says how, and
// each time the recording goes on unzoomed.
TEST_F(RecorderWindowPick, EscapeOrAClickElsewhereGivesTheSelectionUp) {
    const long long started = startRecording();
    ASSERT_GE(started, 0);
    const unsigned long win = scene_->openWindow(kPicked.x, kPicked.y, kPicked.w, kPicked.h, kPickedColour, "picked");
    ASSERT_TRUE(scene_->waitPlaced(win, {kPicked.x, kPicked.y, kPicked.w, kPicked.h}, kStepMs));
    proctest::sleepMs(500);
    auto selectingFace = [&] {
        return waitFace(
            [](const Face& v) {
                const auto c = v.padControl("lbl1404");
                return v.state() == 15 && c && c->w > 0;
            },
            kStepMs, "the Selecting window face");
    };
    auto goesOn = [&](const char* how) {
        Face f = waitFace(
            [](const Face& v) {
                for (const auto* x : v.windows())
                    if ((*x)["name"].asString() == "wndHighlight") return false;
                return v.state() == gui::Recording && v.padFace() == gui::Recording;
            },
            kStepMs, std::string("the recording to go on after ") + how);
        EXPECT_FALSE(f.flag(1)) << "zoomed after " << how << ": " << f.raw();
        proctest::sleepMs(1500);  // recorded pictures after each
    };

    clickPad("btn1401");
    Face f = selectingFace();
    bool told = false;
    for (const auto& t : f.padTexts()) told = told || t.find("Esc") != std::string::npos;
    EXPECT_TRUE(told) << "the face does not say how to give up: " << f.raw();
    ASSERT_TRUE(desktop_->key("Escape"));
    goesOn("Escape before the drag");

    clickPad("btn1401");
    selectingFace();
    dragCrosshairTo(kPicked.x + kPicked.w / 2, kPicked.y + kPicked.h / 2);
    waitHighlight(kPicked);
    // Not key(): its --clearmodifiers lets the held button go too, which would pick.
    ASSERT_TRUE(desktop_->xdotool({"key", "Escape"}));
    goesOn("Escape during the drag");
    ASSERT_TRUE(desktop_->xdotool({"mouseup", "1"}));

    clickPad("btn1401");
    selectingFace();
    ASSERT_TRUE(desktop_->click(kPicked.x + 20, kPicked.y + 20));
    goesOn("a click on another window");
    EXPECT_EQ(scene_->geometry(win).w, kPicked.w) << "the window was resized";

    const std::vector<Seen> seen = stopAndRead();
    ASSERT_FALSE(seen.empty());
    for (const auto& x : seen)
        EXPECT_TRUE(near(x.s, kWhole, 6) || !x.s.ok) << "not the whole screen at " << x.t << " s: " << uitest::describe(x.s);
}

// A desktop window (a file manager's icons) and a dock are no windows to record:
// pointing at them highlights nothing.
TEST_F(RecorderWindowPick, TheDesktopAndDocksAreNotPicked) {
    const long long started = startRecording();
    ASSERT_GE(started, 0);
    const unsigned long desk = scene_->openWindow(0, 0, kW, kH, 0x303030, "desktop", "DESKTOP");
    const unsigned long dock = scene_->openWindow(300, 0, 400, 30, 0x505050, "dock", "DOCK");
    ASSERT_TRUE(desk && dock);
    proctest::sleepMs(1000);
    const Scene::Rect d = scene_->geometry(dock);
    ASSERT_GT(d.w, 0) << "the dock was not mapped";
    auto highlighted = [](const Face& v) {
        for (const auto* x : v.windows())
            if ((*x)["name"].asString() == "wndHighlight") return true;
        return false;
    };
    pressCrosshairAndPoint(600, 400);  // the desktop window
    proctest::sleepMs(800);
    EXPECT_FALSE(highlighted(face())) << "the desktop window was highlighted";
    ASSERT_TRUE(desktop_->xdotool({"mousemove", std::to_string(d.x + d.w / 2), std::to_string(d.y + d.h / 2)}));
    proctest::sleepMs(800);
    EXPECT_FALSE(highlighted(face())) << "the dock was highlighted";
    ASSERT_TRUE(desktop_->xdotool({"click", "3"}));
    ASSERT_TRUE(desktop_->xdotool({"mouseup", "1"}));
    waitFace([](const Face& v) { return v.state() == gui::Recording; }, kStepMs, "the recording to go on");
    clickPad("btn1056");
    waitState(gui::Captured);
}

// In tool-bar mode the mini bar's crosshair brings up the crosshair to drag, every
// face says the recording is paused meanwhile, and the picked window is recorded.
TEST_F(RecorderWindowPick, TheMiniBarsCrosshairPicksAWindow) {
    cfg->recordMode = "tool";
    const long long started = startRecording();
    ASSERT_GE(started, 0);
    Face f = waitFace([](const Face& v) { return v.window("dlg411") && !v.padVisible(); }, kStepMs,
                      "the mini bar in place of the Control Pad");
    const unsigned long win = scene_->openWindow(kPicked.x, kPicked.y, kPicked.w, kPicked.h, kPickedColour, "picked");
    ASSERT_TRUE(scene_->waitPlaced(win, {kPicked.x, kPicked.y, kPicked.w, kPicked.h}, kStepMs));
    proctest::sleepMs(500);

    clickIn("dlg411", "btn1404");
    f = waitFace([](const Face& v) { return v.state() == 15 && v.padVisible() && v.padControl("lbl1404"); },
                 kStepMs, "the crosshair to drag");
    ASSERT_TRUE(f.padControl("lbl1404")) << f.raw();
    EXPECT_NE(f.trayIcon(), "recording") << "the tray says recording while paused: " << f.raw();
    EXPECT_TRUE(f.windowControl("dlg411", "btn1211")) << "the mini bar says recording while paused: " << f.raw();
    ASSERT_TRUE(logHas("EncoderThread: Recorder Pause", kStepMs)) << "the selection did not pause the recording";

    dragCrosshairTo(kPicked.x + kPicked.w / 2, kPicked.y + kPicked.h / 2);
    waitHighlight(kPicked);
    ASSERT_TRUE(desktop_->xdotool({"mouseup", "1"}));
    f = waitMarked({300, 50, 400, 300}, "the markers around the picked area");
    f = waitFace([](const Face& v) { return v.state() == gui::Recording && v.trayIcon() == "recording"; }, kStepMs,
                 "recording again");
    EXPECT_TRUE(f.flag(1) && f.flag(2)) << "not zoomed and locked: " << f.raw();
    EXPECT_FALSE(f.padVisible()) << "the Control Pad stayed after the selection: " << f.raw();
    EXPECT_TRUE(f.windowControl("dlg411", "btn1214")) << "the mini bar does not say recording: " << f.raw();
    clickIn("dlg411", "btn1295");
    waitState(gui::Captured);
}

TEST_F(RecorderZoom, WithHotKeysOffTheZoomKeyDoesNothing) {
    cfg->disableHotKeys = true;
    const long long started = startRecording();
    ASSERT_GE(started, 0);
    focusElsewhere();
    ASSERT_TRUE(pointTo(600, 380));
    proctest::sleepMs(500);
    ASSERT_TRUE(desktop_->key("F9"));
    ASSERT_TRUE(shifted("F9"));
    // Nothing to wait for: a person would have seen the zoom start by now.
    proctest::sleepMs(2500);
    Face f = face();
    EXPECT_FALSE(f.flag(1)) << "zoomed with hot keys off: " << f.raw();
    EXPECT_FALSE(marked(f));
    const std::vector<Seen> seen = stopAndRead();
    for (const auto& x : seen)
        EXPECT_TRUE(near(x.s, kWhole, 6)) << "not the whole screen at " << x.t << " s: " << uitest::describe(x.s);
    EXPECT_FALSE(logHas("Keyboard hooked.", 0)) << "the engine watched the keyboard with hot keys off";
    EXPECT_FALSE(logHas("TogglePan", 0));
}

}  // namespace
}  // namespace uitest
