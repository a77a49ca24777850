#pragma once
// The mouse pointer as the X server shows it: position, shape and hotspot
// (XFixes), on a connection of its own. The serial number changes with every
// new shape, so a caller can rebuild its copy only when the shape changed. A
// server that goes away only makes the reads fail.
// Not thread-safe: one caller at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct PointerImage {
    int x = 0, y = 0;          // pointer position, root window pixels
    int xhot = 0, yhot = 0;    // hotspot inside the image
    int width = 0, height = 0;
    std::uint64_t serial = 0;  // changes with the shape
    // width x height pixels, 0xAARRGGBB with premultiplied colour, top row first.
    std::vector<std::uint32_t> argb;
};

struct PointerState {
    int x = 0, y = 0;
    bool leftDown = false, rightDown = false;
};

class PointerSource {
public:
    // Connects to the X server (empty name: $DISPLAY). Throws DisplayError
    // (platform/ScreenGrabber.h) when it cannot, or when XFixes is missing.
    explicit PointerSource(const std::string& displayName = {});
    ~PointerSource();
    PointerSource(const PointerSource&) = delete;
    PointerSource& operator=(const PointerSource&) = delete;

    // Position, shape and serial in one round trip; false when the server gives none.
    bool readImage(PointerImage& out);
    // Position and buttons only (no pixels); false when the pointer is on another screen.
    bool readState(PointerState& out);
    // The connection to the X server broke; both reads fail from then on.
    bool lost() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
