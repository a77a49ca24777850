/*
 * Lists the RandR outputs of an X display in screen-resource order, each named after its output
 * and described by its connection state and, when a CRTC drives it with a mode, that mode's size
 * and refresh rate. Each X resource sits in a unique_ptr with its own free function, so every
 * early return releases it. When the display, RandR or the resources are unavailable, the list is
 * empty; an unreadable output is skipped.
 */
#include "platform/DisplayDevices.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace platform {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ResourcesFree {
    void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputFree {
    void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcFree {
    void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};

// Refresh rate is the dot clock over the pixels per frame, rounded: 148500000 / (2200 * 1125)
// gives 60Hz. A mode with a zero total gets its size only, and an unknown id gives empty text, so
// nothing is appended.
std::string modeText(const XRRScreenResources* res, RRMode id) {
    for (int i = 0; i < res->nmode; ++i) {
        const XRRModeInfo& m = res->modes[i];
        if (m.id != id) continue;
        std::string s = std::to_string(m.width) + "x" + std::to_string(m.height);
        if (m.hTotal && m.vTotal) {
            const double hz = static_cast<double>(m.dotClock) / (static_cast<double>(m.hTotal) * m.vTotal);
            s += " " + std::to_string(static_cast<int>(std::lround(hz))) + "Hz";
        }
        return s;
    }
    return {};
}

}  // namespace

std::vector<DisplayDevice> listDisplayDevices(const std::string& displayName) {
    std::vector<DisplayDevice> out;
    // An empty name means $DISPLAY; when that is unset or empty, no connection is tried.
    const char* name = displayName.empty() ? std::getenv("DISPLAY") : displayName.c_str();
    if (!name || !*name) return out;
    std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(name));
    if (!dpy) return out;
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(dpy.get(), &eventBase, &errorBase)) return out;
    std::unique_ptr<XRRScreenResources, ResourcesFree> res(
        XRRGetScreenResourcesCurrent(dpy.get(), DefaultRootWindow(dpy.get())));
    if (!res) return out;
    for (int i = 0; i < res->noutput; ++i) {
        std::unique_ptr<XRROutputInfo, OutputFree> info(XRRGetOutputInfo(dpy.get(), res.get(), res->outputs[i]));
        if (!info) continue;
        DisplayDevice d;
        d.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
        if (info->connection != RR_Connected) {
            d.description = "disconnected";
        } else {
            d.description = "connected";
            // A connected output with no CRTC is not lit, so its description stays "connected".
            if (info->crtc) {
                std::unique_ptr<XRRCrtcInfo, CrtcFree> crtc(XRRGetCrtcInfo(dpy.get(), res.get(), info->crtc));
                if (crtc && crtc->mode) {
                    const std::string mode = modeText(res.get(), crtc->mode);
                    if (!mode.empty()) d.description += " " + mode;
                }
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace platform
