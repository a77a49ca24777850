// The recorder's own bars stay out of its recordings: a full-screen recording
// with the Control Pad kept on screen ("bar") or the mini bar shown ("tool")
// holds, where the bar stands, the striped desktop beneath it.
#include <string>

#include "recorder_ui/RecorderUiFixture.h"
// After the fixture: Xlib's macros.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace uitest {
namespace {

constexpr int kScreenW = 1024, kScreenH = 768;
constexpr int kStripe = 64;  // magenta and cyan stripes this wide, from the window's left edge
constexpr unsigned long kMagenta = 0xff00ff, kCyan = 0x00ffff;

// A desktop window (the layer under every other) covering the screen with stripes.
class StripedDesktop {
public:
    explicit StripedDesktop(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        const int screen = DefaultScreen(dpy_);
        const Window root = RootWindow(dpy_, screen);
        Pixmap tile = XCreatePixmap(dpy_, root, 2 * kStripe, 8, static_cast<unsigned>(DefaultDepth(dpy_, screen)));
        GC gc = XCreateGC(dpy_, tile, 0, nullptr);
        XSetForeground(dpy_, gc, kMagenta);
        XFillRectangle(dpy_, tile, gc, 0, 0, kStripe, 8);
        XSetForeground(dpy_, gc, kCyan);
        XFillRectangle(dpy_, tile, gc, kStripe, 0, kStripe, 8);
        XFreeGC(dpy_, gc);
        XSetWindowAttributes a{};
        a.background_pixmap = tile;
        win_ = XCreateWindow(dpy_, root, 0, 0, kScreenW, kScreenH, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixmap, &a);
        XFreePixmap(dpy_, tile);
        const Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
        const Atom desktop = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        XChangeProperty(dpy_, win_, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&desktop),
                        1);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.width = kScreenW;
        hints.height = kScreenH;
        XSetWMNormalHints(dpy_, win_, &hints);
        XMapWindow(dpy_, win_);
        XSync(dpy_, False);
    }
    ~StripedDesktop() {
        if (!dpy_) return;
        if (win_) XDestroyWindow(dpy_, win_);
        XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ && win_; }

    // Where the window's left edge ended up (the stripes start there).
    int originX() {
        Window child = 0;
        int x = 0, y = 0;
        XTranslateCoordinates(dpy_, win_, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        return x;
    }
    // The screen's pixel now, 0xRRGGBB.
    unsigned long screenPixel(int x, int y) {
        XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return 0;
        const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
        XDestroyImage(img);
        return p;
    }

private:
    Display* dpy_ = nullptr;
    Window win_ = 0;
};

// The stripe colour expected at screen column x, or 0 near a stripe's edge
// (where the lossy codec blurs the two colours).
unsigned long stripeAt(int x, int origin) {
    const int in = ((x - origin) % (2 * kStripe) + 2 * kStripe) % (2 * kStripe);
    const int pos = in % kStripe;
    if (pos < 12 || pos >= kStripe - 12) return 0;
    return in < kStripe ? kMagenta : kCyan;
}

bool looksLike(unsigned r, unsigned g, unsigned b, unsigned long colour) {
    const unsigned er = (colour >> 16) & 0xff, eg = (colour >> 8) & 0xff, eb = colour & 0xff;
    auto near = [](unsigned a, unsigned e) { return (a > e ? a - e : e - a) < 70; };
    return near(r, er) && near(g, eg) && near(b, eb);
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

class RecorderUiBarsOut : public RecorderUiTest {
protected:
    void SetUp() override {
        RecorderUiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Picture for picture: the recording has the screen's size.
        cfg->recWidth = kScreenW;
        cfg->recHeight = kScreenH;
    }

    // Records about two seconds of the full screen while the bar is shown, checks that
    // the bar really stands on the stripes, and returns its rectangle.
    Rect recordWithBar(StripedDesktop& stripes, const std::function<std::optional<Rect>(const Face&)>& bar) {
        startDorvin();
        waitPadFace(gui::Ready);
        recordFromPad();
        Face f = waitFace([&](const Face& x) { return bar(x).has_value(); }, kStepMs, "the bar while recording");
        const auto r = bar(f);
        if (!r) return {};
        // On the screen the bar covers the stripes (so the test could see it in a picture).
        int covered = 0, checked = 0;
        const int origin = stripes.originX();
        for (int y = r->y + 4; y < r->y + r->h - 4; y += 9)
            for (int x = r->x + 4; x < r->x + r->w - 4; x += 7) {
                const unsigned long want = stripeAt(x, origin);
                if (!want) continue;
                ++checked;
                const unsigned long p = stripes.screenPixel(x, y);
                covered += !looksLike((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff, want);
            }
        EXPECT_GT(checked, 20);
        EXPECT_GT(covered, checked * 9 / 10) << "the bar is not on the screen over the stripes";
        proctest::sleepMs(2500);
        clickPad("btn1056");
        return *r;
    }

    // The share of the recorded pixels under the bar that show the stripes.
    double stripesUnder(const Rect& r, int origin) {
        const std::string work = cfg->workFilePath();
        EXPECT_TRUE(proctest::waitUntil([&] { return rectest::probe(work).ok; }, kStepMs));
        const std::string rgb = rectest::decodeFrame(work, 1.5);
        EXPECT_EQ(rgb.size(), static_cast<std::size_t>(kScreenW) * kScreenH * 3) << "not a picture of the screen's size";
        if (rgb.size() != static_cast<std::size_t>(kScreenW) * kScreenH * 3) return 0;
        int good = 0, checked = 0;
        for (int y = std::max(0, r.y); y < std::min(kScreenH, r.y + r.h); y += 3)
            for (int x = std::max(0, r.x); x < std::min(kScreenW, r.x + r.w); x += 3) {
                const unsigned long want = stripeAt(x, origin);
                if (!want || rectest::inBrandingCorner(x, y, kScreenW, kScreenH)) continue;
                const std::size_t i = (static_cast<std::size_t>(y) * kScreenW + x) * 3;
                ++checked;
                good += looksLike(static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                                  static_cast<unsigned char>(rgb[i + 2]), want);
            }
        EXPECT_GT(checked, 100);
        return checked ? double(good) / checked : 0;
    }
};

std::optional<Rect> rectOf(const json::Value& v) {
    Rect r{v["x"].asInt(), v["y"].asInt(), v["w"].asInt(), v["h"].asInt()};
    if (r.w <= 0 || r.h <= 0) return std::nullopt;
    return r;
}

TEST_F(RecorderUiBarsOut, TheControlPadKeptOnScreenIsNotInTheRecording) {
    StripedDesktop stripes(desktop_->display());
    ASSERT_TRUE(stripes.ok());
    cfg->recordMode = "bar";
    const Rect pad = recordWithBar(stripes, [](const Face& f) -> std::optional<Rect> {
        if (!f.padVisible() || f.state() != gui::Recording) return std::nullopt;
        return rectOf(f.pad());
    });
    if (HasFailure()) return;
    ASSERT_EQ(waitState(gui::Captured).state(), gui::Captured);
    EXPECT_GT(stripesUnder(pad, stripes.originX()), 0.95) << "the Control Pad shows in the recording";
}

TEST_F(RecorderUiBarsOut, TheMiniBarIsNotInTheRecording) {
    StripedDesktop stripes(desktop_->display());
    ASSERT_TRUE(stripes.ok());
    cfg->recordMode = "tool";
    Rect bar;
    startDorvin();
    waitPadFace(gui::Ready);
    recordFromPad();
    Face f = waitFace([](const Face& x) { return x.window("dlg411") && x.window("dlg411")->operator[]("w").asInt() > 0; },
                      kStepMs, "the mini bar while recording");
    const json::Value* mini = f.window("dlg411");
    ASSERT_NE(mini, nullptr) << f.raw();
    bar = *rectOf(*mini);
    const int origin = stripes.originX();
    int covered = 0, checked = 0;
    for (int y = bar.y + 3; y < bar.y + bar.h - 3; y += 5)
        for (int x = bar.x + 3; x < bar.x + bar.w - 3; x += 5) {
            const unsigned long want = stripeAt(x, origin);
            if (!want) continue;
            ++checked;
            const unsigned long p = stripes.screenPixel(x, y);
            covered += !looksLike((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff, want);
        }
    ASSERT_GT(checked, 10);
    EXPECT_GT(covered, checked * 9 / 10) << "the mini bar is not on the screen over the stripes";
    proctest::sleepMs(2500);
    // The mini bar's stop button.
    std::optional<Control> stop;
    for (const auto& c : Face::controlsOf(*mini))
        if (c.name == "btn1295" && c.w > 0) stop = c;
    ASSERT_TRUE(stop) << f.raw();
    ASSERT_TRUE(desktop_->click(stop->centreX(), stop->centreY()));
    ASSERT_EQ(waitState(gui::Captured).state(), gui::Captured);
    EXPECT_GT(stripesUnder(bar, origin), 0.95) << "the mini bar shows in the recording";
}

}  // namespace
}  // namespace uitest
