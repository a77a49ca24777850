#include "engine/capture/FrameSources.h"

#include "engine/capture/MirrorFrame.h"
#include "engine/capture/VideoFrame.h"
#include "engine/rfb/RfbFrame.h"

std::unique_ptr<VideoFrame> createMirrorFrame() {
    if (!MirrorFrame::DevicePresent()) return nullptr;
    return std::make_unique<MirrorFrame>();
}

std::unique_ptr<VideoFrame> createRfbFrame() { return std::make_unique<rfb::RfbFrame>(); }
