#include "engine/capture/GdiFrame.h"

#include "common/UException.h"
#include "common/config/CConfig.h"
#include "common/log/Log.h"
#include "platform/ScreenGrabber.h"

GdiFrame::GdiFrame() : config_(&CConfig::instance()) {}

GdiFrame::~GdiFrame() {
    Close();
    // mgr_ is destroyed after this body and stops its loop if it still runs.
}

FrameSize GdiFrame::Open(std::uint8_t*& buffer, int& pixelFormat) {
    if (open_) {
        // A second Open without Close: start over rather than run two loops.
        Stop();
        Close();
    }
    config_ = &CConfig::instance();
    std::shared_ptr<platform::ScreenGrabber> grabber;
    platform::DisplayRect rect;
    try {
        grabber = std::make_shared<platform::ScreenGrabber>();
        rect = grabber->primaryRect();
        grabber->open(rect);
    } catch (const platform::DisplayError& e) {
        throw UException(std::string("GdiFrame::Open - ") + e.what());
    }
    grabber_ = std::move(grabber);
    width_ = rect.width;
    height_ = rect.height;
    logLine(5, "GdiFrame::Open - primary display " + std::to_string(width_) + "x" +
                   std::to_string(height_) +
                   (grabber_->usesSharedMemory() ? " (shared memory)" : " (plain copy)"));

    mgr_.Configure(grabber_, width_, height_);
    open_ = true;
    pixelFormat = PixelFormat32bppRGB;
    buffer = grabber_->data();
    mgr_.Start();
    return {width_, height_};
}

void GdiFrame::Close() {
    open_ = false;
    // A loop abandoned after a stop time-out keeps its own reference, so the
    // buffer lives on until that loop ends.
    grabber_.reset();
}

bool GdiFrame::IsStopped() const {
    return mgr_.IsStopped();
}

void GdiFrame::Stop() {
    mgr_.Stop();
}

LoopThread* GdiFrame::GetThread() {
    return mgr_.GetThread();
}
