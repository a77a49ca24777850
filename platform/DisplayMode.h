#pragma once
// The primary display's mode (the XRandR CRTC that contains (0, 0)): read, test
// and set it for a recording that asks for another screen size. Also the desktop
// preparations a recorder may want (wallpaper, composition, acceleration level),
// which an X desktop has no common switch for: they answer "not supported".
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct DisplayModeInfo {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;  // bits a pixel of the screen's images (32 for depth 24)
    int refreshHz = 0;     // rounded; 0 when the server does not tell (Xvfb)
};

// Results of test and set: 0 done, otherwise one of these.
namespace modeerr {
constexpr int Failed = -1;      // the server refused or no connection
constexpr int BadMode = -2;     // the display has no such mode
constexpr int NoRandr = -3;     // the server has no XRandR 1.2
constexpr int NoDisplay = -4;   // no CRTC contains (0, 0)
}  // namespace modeerr

std::string displayModeErrorText(int code);

class DisplayMode {
public:
    // Connects to the X server (empty: $DISPLAY); never throws: a missing server,
    // or one that goes away, shows as every call failing with modeerr::Failed.
    explicit DisplayMode(const std::string& displayName = {});
    ~DisplayMode();
    DisplayMode(const DisplayMode&) = delete;
    DisplayMode& operator=(const DisplayMode&) = delete;

    // 0 and the mode, or an error code.
    int current(DisplayModeInfo& out);
    // 0 and the primary display's modes in the server's order, or an error code.
    int modes(std::vector<DisplayModeInfo>& out);
    // 0 when the display offers the mode; a field of 0 matches anything.
    int test(const DisplayModeInfo& wanted);
    // Switches the primary display to the mode; 0 or an error code.
    int set(const DisplayModeInfo& wanted);

private:
    // set() on an open connection; set() closes a connection that broke meanwhile.
    int apply(const DisplayModeInfo& wanted);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Desktop switches with no meaning on an X desktop. Each returns false: not
// supported, nothing changed.
bool desktopCompositionSupported();
bool wallpaperRemovalSupported();
bool accelerationLevelSupported();

}  // namespace platform
