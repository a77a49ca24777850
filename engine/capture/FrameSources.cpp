/*
 * Makes frame sources: the mirror source only when the process's mirror device is present, the VNC
 * source always.
 */
#include "engine/capture/FrameSources.h"

#include "engine/capture/MirrorFrame.h"
#include "engine/capture/VideoFrame.h"
#include "engine/rfb/RfbFrame.h"

std::unique_ptr<VideoFrame> createMirrorFrame(const CaptureDeps& deps) {
    // The one mirror device of the display: a process-wide resource.
    platform::DamageMirror& device = platform::DamageMirror::instance();
    if (!MirrorFrame::DevicePresent(device)) return nullptr;
    return std::make_unique<MirrorFrame>(deps, device);
}

std::unique_ptr<VideoFrame> createRfbFrame() { return std::make_unique<rfb::RfbFrame>(); }
