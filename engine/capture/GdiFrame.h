#pragma once
// The screen-copy frame source: its buffer is the primary display, refreshed at
// the configured frame rate by its GdiProtocolMgr.
#include <memory>

#include "engine/capture/GdiProtocolMgr.h"
#include "engine/capture/VideoFrame.h"

class CConfig;
namespace platform {
class ScreenGrabber;
}

class GdiFrame : public VideoFrame {
public:
    GdiFrame();
    ~GdiFrame() override;

    FrameSize Open(std::uint8_t*& buffer, int& pixelFormat) override;
    void Close() override;
    bool IsStopped() const override;
    void Stop() override;
    LoopThread* GetThread() override;

    bool IsOpen() const { return open_; }
    // The loop, for its period and thread.
    GdiProtocolMgr& Loop() { return mgr_; }

private:
    bool open_ = false;
    CConfig* config_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    GdiProtocolMgr mgr_;
    std::shared_ptr<platform::ScreenGrabber> grabber_;
};
