#include "engine/capture/GdiFrame.h"

#include <array>

#include "common/UException.h"
#include "common/log/Log.h"
#include "platform/ScreenGrabber.h"

GdiFrame::GdiFrame(const CaptureDeps& deps) : mgr_(deps) {}

GdiFrame::~GdiFrame() {
    Close();
    // mgr_ is destroyed after this body and stops its loop if it still runs.
}

FrameSize GdiFrame::Open(std::shared_ptr<FrameSlots>& pictures, int& pixelFormat) {
    if (open_) {
        // A second Open without Close: start over rather than run two loops.
        Stop();
        Close();
    }
    std::shared_ptr<platform::ScreenGrabber> grabber;
    std::shared_ptr<FrameSlots> slots;
    platform::DisplayRect rect;
    try {
        grabber = std::make_shared<platform::ScreenGrabber>();
        rect = grabber->primaryRect();
        // One screen image per slot: the server copies straight into the slot
        // the loop fills, never into the one the encoder reads.
        grabber->open(rect, FrameSlots::kCount);
        std::array<std::uint8_t*, FrameSlots::kCount> memory{};
        for (int i = 0; i < FrameSlots::kCount; ++i) memory[static_cast<std::size_t>(i)] = grabber->data(i);
        slots = std::make_shared<FrameSlots>(rect.width, rect.height, memory, grabber);
    } catch (const platform::DisplayError& e) {
        throw UException(std::string("GdiFrame::Open - ") + e.what());
    }
    grabber_ = std::move(grabber);
    width_ = rect.width;
    height_ = rect.height;
    logLine(5, "GdiFrame::Open - primary display " + std::to_string(width_) + "x" +
                   std::to_string(height_) +
                   (grabber_->usesSharedMemory() ? " (shared memory)" : " (plain copy)") +
                   (grabber_->leavesOutMarkedWindows() ? "" : "; no XComposite: the recorder's bars will show"));

    // The first picture before the loop runs: a recording never starts black.
    const FrameSlots::Target first = slots->beginWrite();
    if (grabber_->grab(first.index)) slots->publish(FrameSlots::nowMicros(), {0, 0, width_, height_});

    mgr_.Configure(grabber_, slots, width_, height_);
    open_ = true;
    pixelFormat = PixelFormat32bppRGB;
    pictures = std::move(slots);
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
