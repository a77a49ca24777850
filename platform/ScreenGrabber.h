#pragma once
// Copies the screen into pixel buffers: the primary display's rectangle of the
// X root window, 4 bytes a pixel (blue, green, red, unused), rows top-down with a
// stride of width x 4. There may be several buffers (images), so that one can be
// filled while another is read. With MIT-SHM each is a shared-memory image the X
// server writes into, so a grab copies nothing in this process; without it each
// is filled by a plain GetImage.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

struct DisplayRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The screen cannot be opened or read in the format we need.
class DisplayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ScreenGrabber {
public:
    // Connects to the X server (empty name: $DISPLAY). Throws DisplayError. A
    // server that goes away later never ends the process (see lost()).
    // allowSharedMemory false forces the plain GetImage path.
    explicit ScreenGrabber(const std::string& displayName = {}, bool allowSharedMemory = true);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // The display that holds the point (0, 0): the XRandR CRTC containing it, or
    // the whole root window when the server has no RandR. Throws DisplayError
    // when no display contains that point.
    DisplayRect primaryRect();

    // More buffers than any caller needs is a mistake, not a wish.
    static constexpr int kMaxImages = 8;

    // Allocates images buffers for a rectangle of the root window; replaces any
    // earlier ones. Throws DisplayError (unsupported pixel format, no memory).
    void open(const DisplayRect& rect, int images = 1);
    // Releases the buffers; grab() then fails until the next open().
    void close();
    int images() const;

    // Refreshes buffer index from the screen. False (buffer unchanged) when the
    // server refused, for instance because the screen shrank below the rectangle,
    // when the connection to it is lost, or for an index out of range.
    bool grab(int index = 0);
    // The connection to the X server broke (the server ended). Every later call
    // fails: grab() returns false, primaryRect() and open() throw DisplayError.
    bool lost() const;
    // The X error code of the last failed grab, 0 when the server gave none.
    int lastError() const { return lastError_; }

    std::uint8_t* data(int index = 0) const;
    const DisplayRect& rect() const { return rect_; }
    int stride() const { return rect_.width * 4; }
    bool usesSharedMemory() const;
    // Windows marked _LUMORA_NO_CAPTURE (platform/NoCapture.h) are painted over
    // with what lies beneath them: whether the server allows it (XComposite), and
    // how many such windows the last grab met.
    bool leavesOutMarkedWindows() const;
    int noCaptureWindows() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    DisplayRect rect_;
    int lastError_ = 0;
};

}  // namespace platform
