#pragma once
// A frame source: owns a 32-bit pixel buffer covering the primary display, keeps
// it current on a thread of its own and posts frame-ready (origin 8, command 28)
// to the encoder queue after every refresh.
#include <cstdint>

class LoopThread;

// The buffer layout every source gives: 4 bytes a pixel (blue, green, red,
// unused), rows top-down, stride width x 4. The value is the code the encoder
// and the stored settings know it by.
constexpr int PixelFormat32bppRGB = 0x00022009;

struct FrameSize {
    int width = 0;
    int height = 0;
};

class VideoFrame {
public:
    virtual ~VideoFrame() = default;
    // Prepares the buffer and starts the capture loop; gives back the buffer's
    // first byte and pixel format. Throws UException when the source cannot be used.
    virtual FrameSize Open(std::uint8_t*& buffer, int& pixelFormat) = 0;
    // Releases the buffer; the loop must already be stopped.
    virtual void Close() = 0;
    // True once the capture loop has been told to stop.
    virtual bool IsStopped() const = 0;
    // Stops the capture loop and waits for its thread.
    virtual void Stop() = 0;
    virtual LoopThread* GetThread() { return nullptr; }
};
