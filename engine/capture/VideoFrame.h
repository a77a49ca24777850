#pragma once
// A frame source: captures the primary display on a thread of its own, publishes
// every refreshed picture whole into its FrameSlots and then posts frame-ready
// (origin 8, command 28) to the encoder queue.
#include <cstdint>
#include <memory>

#include "engine/capture/FrameSlots.h"

namespace platform {
class WorkerThread;
}
using LoopThread = platform::WorkerThread;

// The picture layout every source gives: 4 bytes a pixel (blue, green, red,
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
    // Prepares the pictures and starts the capture loop; gives back the slots the
    // pictures are published in and their pixel format. Throws UException when the
    // source cannot be used.
    virtual FrameSize Open(std::shared_ptr<FrameSlots>& pictures, int& pixelFormat) = 0;
    // Lets go of the pictures; the loop must already be stopped.
    virtual void Close() = 0;
    // True once the capture loop has been told to stop.
    virtual bool IsStopped() const = 0;
    // Stops the capture loop and waits for its thread.
    virtual void Stop() = 0;
    virtual LoopThread* GetThread() { return nullptr; }
};
