/*
 * Reads, tests and sets the mode of the active XRandR CRTC that covers the screen origin, through
 * one X connection owned by Impl. Each public call checks usable() and XRandR 1.2 support first.
 * It then opens an XErrorTrap, fetches the current screen resources and finds the primary CRTC.
 * Errors are ranked in a fixed order: a lost connection or missing resources is Failed, no CRTC is
 * NoDisplay, and a request the server refused is Failed. set() delegates to apply() and re-checks
 * the connection afterwards.
 */
#include "platform/DisplayMode.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/XConnection.h"
#include "platform/XErrorTrap.h"

namespace platform {

// Turns the modeerr codes, and 0, into message text; any other code, Failed included, reads as a
// refusal.
std::string displayModeErrorText(int code) {
    switch (code) {
    case 0: return "done";
    case modeerr::BadMode: return "the display has no such mode";
    case modeerr::NoRandr: return "the X server cannot change display modes (no XRandR 1.2)";
    case modeerr::NoDisplay: return "no display contains the screen origin";
    default: return "the X server refused the change";
    }
}

namespace {

// Refresh in Hz is the dot clock divided by pixels per frame, with vTotal doubled for double-scan
// and halved for interlace. For example, 148500000 / (2200 * 1125) rounds to 60. Any zero timing
// gives 0 rather than dividing by zero.
int refreshOf(const XRRModeInfo& m) {
    if (m.dotClock == 0 || m.hTotal == 0 || m.vTotal == 0) return 0;
    double v = static_cast<double>(m.vTotal);
    if (m.modeFlags & RR_DoubleScan) v *= 2;
    if (m.modeFlags & RR_Interlace) v /= 2;
    return static_cast<int>(std::lround(static_cast<double>(m.dotClock) /
                                        (static_cast<double>(m.hTotal) * v)));
}

// Linear search of the resources' mode table by id; null when the id is not listed.
const XRRModeInfo* findMode(const XRRScreenResources* res, RRMode id) {
    for (int i = 0; i < res->nmode; ++i)
        if (res->modes[i].id == id) return &res->modes[i];
    return nullptr;
}

// Owns the screen resources for one call and frees them on every return path. res is null when the
// server gives none, and callers treat that as Failed.
struct Resources {
    Display* d;
    XRRScreenResources* res;
    explicit Resources(Display* display, Window root)
        : d(display), res(XRRGetScreenResourcesCurrent(display, root)) {}
    ~Resources() {
        if (res) XRRFreeScreenResources(res);
    }
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;
};

// Owns the CrtcInfo that primary() hands over, so early returns in the callers still free it.
struct Crtc {
    XRRCrtcInfo* info = nullptr;
    RRCrtc id = 0;
    Crtc() = default;
    ~Crtc() {
        if (info) XRRFreeCrtcInfo(info);
    }
    Crtc(const Crtc&) = delete;
    Crtc& operator=(const Crtc&) = delete;
};

}  // namespace

struct DisplayMode::Impl {
    explicit Impl(const std::string& displayName) : conn(displayName) {}

    XConnection conn;
    // Null once the connection was found lost and closed; requests go through usable() first.
    Display* display() const { return conn.get(); }
    Window root = 0;
    int bpp = 0;
    bool randr = false;

    // False once the connection is lost; it is closed then, on this thread.
    bool usable() { return conn.usable(); }

    // The active CRTC that holds (0, 0).
    bool primary(const XRRScreenResources* res, Crtc& out) {
        for (int i = 0; i < res->ncrtc; ++i) {
            XRRCrtcInfo* ci = XRRGetCrtcInfo(display(), const_cast<XRRScreenResources*>(res),
                                             res->crtcs[i]);
            if (!ci) continue;
            if (ci->mode != None && ci->noutput > 0 && ci->x <= 0 && ci->y <= 0 &&
                ci->x + static_cast<int>(ci->width) > 0 && ci->y + static_cast<int>(ci->height) > 0) {
                out.info = ci;
                out.id = res->crtcs[i];
                return true;
            }
            XRRFreeCrtcInfo(ci);
        }
        return false;
    }

    // A zero field in the wanted mode matches anything. bitsPerPixel is compared with the screen's
    // single bpp, not with the mode. Refresh may differ by 1 Hz, so 59 or 61 matches a wanted 60.
    bool matches(const XRRModeInfo& m, const DisplayModeInfo& w) const {
        if (w.width && static_cast<int>(m.width) != w.width) return false;
        if (w.height && static_cast<int>(m.height) != w.height) return false;
        if (w.bitsPerPixel && w.bitsPerPixel != bpp) return false;
        if (w.refreshHz && std::abs(refreshOf(m) - w.refreshHz) > 1) return false;
        return true;
    }

    // The mode of the primary CRTC's first output that fits; 0 when none.
    RRMode lookup(const XRRScreenResources* res, const Crtc& crtc, const DisplayModeInfo& w) {
        // Only the CRTC's first output is searched, in that output's mode order, and the first
        // match wins. The loop stops as soon as found is nonzero.
        XRROutputInfo* oi =
            XRRGetOutputInfo(display(), const_cast<XRRScreenResources*>(res), crtc.info->outputs[0]);
        if (!oi) return 0;
        RRMode found = 0;
        for (int i = 0; i < oi->nmode && !found; ++i) {
            const XRRModeInfo* m = findMode(res, oi->modes[i]);
            if (m && matches(*m, w)) found = m->id;
        }
        XRRFreeOutputInfo(oi);
        return found;
    }
};

DisplayMode::DisplayMode(const std::string& displayName)
    : impl_(std::make_unique<Impl>(displayName)) {
    if (!impl_->display()) return;
    // bpp takes the last pixmap format whose depth equals the default depth, and stays 0 when none
    // does.
    impl_->root = DefaultRootWindow(impl_->display());
    const int depth = DefaultDepth(impl_->display(), DefaultScreen(impl_->display()));
    int count = 0;
    if (XPixmapFormatValues* f = XListPixmapFormats(impl_->display(), &count)) {
        for (int i = 0; i < count; ++i)
            if (f[i].depth == depth) impl_->bpp = f[i].bits_per_pixel;
        XFree(f);
    }
    int ev = 0, er = 0, major = 0, minor = 0;
    // randr is true only when the extension exists and reports version 1.2 or newer.
    impl_->randr = XRRQueryExtension(impl_->display(), &ev, &er) &&
                   XRRQueryVersion(impl_->display(), &major, &minor) &&
                   (major > 1 || (major == 1 && minor >= 2));
    // Lets a connection that broke during these set-up queries be noticed and closed now.
    impl_->usable();
}

DisplayMode::~DisplayMode() = default;

int DisplayMode::current(DisplayModeInfo& out) {
    if (!impl_->usable()) return modeerr::Failed;
    if (!impl_->randr) return modeerr::NoRandr;
    XErrorTrap trap(impl_->display());
    Resources r(impl_->display(), impl_->root);
    Crtc crtc;
    const bool found = r.res && impl_->primary(r.res, crtc);
    // Read while the trap is still active, so errors from the resource and CRTC requests are
    // counted.
    const bool refused = trap.failed();
    // A break empties every answer: it is a failure, not a missing display.
    if (!impl_->usable() || !r.res) return modeerr::Failed;
    if (!found) return modeerr::NoDisplay;
    // A null mode leaves refreshHz at 0. Width and height come from the CRTC itself.
    const XRRModeInfo* m = findMode(r.res, crtc.info->mode);
    out.width = static_cast<int>(crtc.info->width);
    out.height = static_cast<int>(crtc.info->height);
    out.bitsPerPixel = impl_->bpp;
    out.refreshHz = m ? refreshOf(*m) : 0;
    // A refused request still fills out, but the call returns Failed.
    return refused ? modeerr::Failed : 0;
}

int DisplayMode::modes(std::vector<DisplayModeInfo>& out) {
    // Cleared first, so an early return leaves out empty. Entries gathered before a refusal stay
    // in out even when the result is Failed.
    out.clear();
    if (!impl_->usable()) return modeerr::Failed;
    if (!impl_->randr) return modeerr::NoRandr;
    XErrorTrap trap(impl_->display());
    Resources r(impl_->display(), impl_->root);
    Crtc crtc;
    const bool found = r.res && impl_->primary(r.res, crtc);
    if (found) {
        if (XRROutputInfo* oi = XRRGetOutputInfo(impl_->display(), r.res, crtc.info->outputs[0])) {
            for (int i = 0; i < oi->nmode; ++i)
                if (const XRRModeInfo* m = findMode(r.res, oi->modes[i]))
                    out.push_back({static_cast<int>(m->width), static_cast<int>(m->height), impl_->bpp, refreshOf(*m)});
            XRRFreeOutputInfo(oi);
        }
    }
    const bool refused = trap.failed();
    if (!impl_->usable() || !r.res) return modeerr::Failed;
    if (!found) return modeerr::NoDisplay;
    return refused ? modeerr::Failed : 0;
}

int DisplayMode::test(const DisplayModeInfo& wanted) {
    if (!impl_->usable()) return modeerr::Failed;
    if (!impl_->randr) return modeerr::NoRandr;
    XErrorTrap trap(impl_->display());
    Resources r(impl_->display(), impl_->root);
    Crtc crtc;
    const bool found = r.res && impl_->primary(r.res, crtc);
    const RRMode mode = found ? impl_->lookup(r.res, crtc, wanted) : 0;
    const bool refused = trap.failed();
    if (!impl_->usable() || !r.res) return modeerr::Failed;
    if (!found) return modeerr::NoDisplay;
    // Refusal outranks BadMode, so a lookup cut short by an error is not reported as a missing
    // mode.
    if (refused) return modeerr::Failed;
    return mode ? 0 : modeerr::BadMode;
}

int DisplayMode::set(const DisplayModeInfo& wanted) {
    if (!impl_->usable()) return modeerr::Failed;
    if (!impl_->randr) return modeerr::NoRandr;
    const int result = apply(wanted);
    // Whatever step met the break, the connection is closed here, on this thread.
    return impl_->usable() ? result : modeerr::Failed;
}

int DisplayMode::apply(const DisplayModeInfo& wanted) {
    Display* d = impl_->display();
    XErrorTrap trap(d);
    Resources r(d, impl_->root);
    if (!r.res) return modeerr::Failed;
    Crtc crtc;
    if (!impl_->primary(r.res, crtc)) return modeerr::NoDisplay;
    // m below is non-null because lookup only returns ids that findMode found.
    const RRMode mode = impl_->lookup(r.res, crtc, wanted);
    if (!mode) return modeerr::BadMode;
    const XRRModeInfo* m = findMode(r.res, mode);
    const int newW = static_cast<int>(m->width), newH = static_cast<int>(m->height);

    // The screen must hold every CRTC: grow it before the switch, fit it after.
    const int screen = DefaultScreen(d);
    const int oldW = DisplayWidth(d, screen), oldH = DisplayHeight(d, screen);
    // Bounding box of every active CRTC, with the primary at its new size and position.
    int boxW = crtc.info->x + newW, boxH = crtc.info->y + newH;
    for (int i = 0; i < r.res->ncrtc; ++i) {
        if (r.res->crtcs[i] == crtc.id) continue;
        XRRCrtcInfo* ci = XRRGetCrtcInfo(d, r.res, r.res->crtcs[i]);
        if (!ci) continue;
        if (ci->mode != None) {
            boxW = std::max(boxW, ci->x + static_cast<int>(ci->width));
            boxH = std::max(boxH, ci->y + static_cast<int>(ci->height));
        }
        XRRFreeCrtcInfo(ci);
    }
    // Keeps the physical size per pixel of the old screen, so the millimetre size scales with the
    // pixel size. Without an old size, it falls back to 0.26 mm per pixel.
    const double mmPerPxW = oldW > 0 ? static_cast<double>(DisplayWidthMM(d, screen)) / oldW : 0.26;
    const double mmPerPxH = oldH > 0 ? static_cast<double>(DisplayHeightMM(d, screen)) / oldH : 0.26;
    auto resize = [&](int w, int h) {
        XRRSetScreenSize(d, impl_->root, w, h, static_cast<int>(std::lround(w * mmPerPxW)),
                         static_cast<int>(std::lround(h * mmPerPxH)));
    };
    // The screen is grown to at least the new box before the CRTC switch, because a CRTC may not
    // exceed the screen. For example, going from 1920x1080 to 2560x1440 at (0, 0) grows the screen
    // first. Going down to 1280x720 skips this step and shrinks the screen only after the switch.
    if (boxW > oldW || boxH > oldH) resize(std::max(boxW, oldW), std::max(boxH, oldH));
    // Position, rotation and outputs are kept; only the mode changes.
    const Status st = XRRSetCrtcConfig(d, r.res, crtc.id, CurrentTime, crtc.info->x, crtc.info->y,
                                       mode, crtc.info->rotation, crtc.info->outputs,
                                       crtc.info->noutput);
    if (st != RRSetConfigSuccess || trap.failed()) return modeerr::Failed;
    if (boxW != oldW || boxH != oldH) resize(boxW, boxH);
    // Flushes the requests and waits for replies, so their errors reach the trap before the final
    // check.
    XSync(d, False);
    return trap.failed() ? modeerr::Failed : 0;
}

// Each of these three reports not supported, and nothing changes.
bool desktopCompositionSupported() { return false; }
bool wallpaperRemovalSupported() { return false; }
bool accelerationLevelSupported() { return false; }

}  // namespace platform
