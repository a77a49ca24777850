#pragma once
// The screen-copy frame source: its pictures are the primary display, copied at
// the configured frame rate by its GdiProtocolMgr.
#include <memory>

#include "engine/capture/GdiProtocolMgr.h"
#include "engine/capture/VideoFrame.h"

namespace platform {
class ScreenGrabber;
}

class GdiFrame : public VideoFrame {
public:
    explicit GdiFrame(const CaptureDeps& deps);
    ~GdiFrame() override;

    FrameSize Open(std::shared_ptr<FrameSlots>& pictures, int& pixelFormat) override;
    void Close() override;
    bool IsStopped() const override;
    void Stop() override;
    LoopThread* GetThread() override;

    bool IsOpen() const { return open_; }
    // The loop, for its period and thread.
    GdiProtocolMgr& Loop() { return mgr_; }

private:
    bool open_ = false;
    int width_ = 0;
    int height_ = 0;
    GdiProtocolMgr mgr_;
    std::shared_ptr<platform::ScreenGrabber> grabber_;
};
