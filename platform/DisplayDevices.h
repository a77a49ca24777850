#pragma once
// The display devices of the X server for system descriptions: one entry per
// XRandR output, in the server's order.
#include <string>
#include <vector>

namespace platform {

struct DisplayDevice {
    std::string name;         // the output's name ("HDMI-1", "screen")
    std::string description;  // "connected 1920x1080 60Hz", "disconnected"
};

// Empty when there is no X server to ask (or it has no XRandR).
std::vector<DisplayDevice> listDisplayDevices(const std::string& displayName = {});

}  // namespace platform
