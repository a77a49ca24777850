#pragma once
// The mouse pointer the recorder paints into the video: shape (32-bit with
// alpha, the yellow halo already under it), position, hotspot and a shrunken
// copy. One shared instance is fed by the capture loops; the encoder keeps a
// private copy and draws from that.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CcmdQueue;
namespace platform {
class PointerSource;
}

namespace rfb {

class RfbCursor {
public:
    RfbCursor();
    virtual ~RfbCursor();
    RfbCursor(const RfbCursor&) = delete;
    RfbCursor& operator=(const RfbCursor&) = delete;

    // The process-wide pointer.
    static RfbCursor& instance();

    // Where moves (main queue, 31) and shape changes (encoder queue, 30) are
    // announced. Until set, the queues registered in CServerShared are used.
    void SetQueues(CcmdQueue* mainQueue, CcmdQueue* encoderQueue);

    void SetCursorPosition(int x, int y);
    // With a VNC server on our own display the X server knows the pointer better
    // than the server does (x11vnc reports (0, 0) until the pointer first moves):
    // reported positions then only say "it moved" and the X pointer is read.
    void SetPositionFromDisplay(bool on);
    // Whether shapes set from now on get the halo (recordMouseHalo); the recording
    // sets it from its own copy of the settings when it starts. On by default.
    void SetHalo(bool on) { halo_.store(on); }
    // colour: width x height pixels of 4 bytes (blue, green, red, any), or null
    // to keep the current image bytes. mask: rows of (width + 7) / 8 bytes, most
    // significant bit first, 1 = visible.
    void SetCursorShape(int hotX, int hotY, int width, int height, const std::uint8_t* colour,
                        const std::uint8_t* mask);
    void CopyPositionTo(RfbCursor& other);
    void CopyShapeTo(RfbCursor& other);
    // Makes the scaled copy for a scale s <= 1 unless it already exists.
    void PrepareScaled(double s);
    // Reads the X pointer after a grab; rebuilds the shape only when the server's
    // shape serial differs from remembered (which it then updates).
    void GetCurrentCursor(std::uint64_t& remembered);

    // The X display the pointer is read from (empty: $DISPLAY); takes effect at
    // the next read.
    void SetDisplayName(const std::string& name);
    // A new recording tries the X pointer again if the last open failed or its
    // server went away (the user may have logged in anew).
    void RetrySource();

    // Plain reads for a private copy that only one thread uses; the shared
    // instance is read through CopyShapeTo / CopyPositionTo.
    int Width() const { return width_; }
    int Height() const { return height_; }
    int X() const { return x_; }
    int Y() const { return y_; }
    int HotX() const { return hotX_; }
    int HotY() const { return hotY_; }
    int OffsetX() const { return offsetX_; }
    int OffsetY() const { return offsetY_; }
    bool HasShape() const { return hasShape_; }
    unsigned Version() const { return version_; }
    double Scale() const { return scale_; }
    // Blue, green, red, alpha; Width() x Height() pixels, top row first.
    const std::uint8_t* Image() const { return image_.data(); }
    const std::uint8_t* ScaledImage() const { return scaled_.data(); }
    int ScaledWidth() const { return scaledWidth_; }
    int ScaledHeight() const { return scaledHeight_; }

    // Largest shape side the recorder keeps; bigger pointers are cropped.
    static constexpr int kMaxSide = 255;

private:
    void post(bool toMain, int command);
    // Pointer position from the X server; false when it cannot be read.
    bool osPosition(int& x, int& y);
    // Opens the pointer source on first use; sourceMutex_ held.
    bool ensureSource();

    mutable std::mutex mutex_;
    std::uint16_t width_ = 32;
    std::uint16_t height_ = 32;
    std::vector<std::uint8_t> image_;
    std::vector<std::uint8_t> scaled_;
    int scaledWidth_ = 0;
    int scaledHeight_ = 0;
    double scale_ = 1.0;
    std::uint16_t x_ = 0;
    std::uint16_t y_ = 0;
    std::uint16_t hotX_ = 0;
    std::uint16_t hotY_ = 0;
    std::int16_t offsetX_ = 0;
    std::int16_t offsetY_ = 0;
    bool hasShape_ = false;
    bool positionKnown_ = false;
    std::atomic<bool> halo_{true};
    std::atomic<bool> positionFromDisplay_{false};  // a capture loop has reported where the pointer is
    unsigned version_ = 0;
    CcmdQueue* mainQueue_ = nullptr;
    CcmdQueue* encoderQueue_ = nullptr;

    // The X connection has its own lock so a slow server never holds up the
    // encoder's copies.
    std::mutex sourceMutex_;
    std::unique_ptr<platform::PointerSource> source_;
    std::string displayName_;
    bool sourceFailed_ = false;      // open failed; not retried every frame
    bool readFailureLogged_ = false;
};

}  // namespace rfb
