#pragma once
// Makers of the frame sources that live in their own subsystems. The recording
// session asks here; a null answer means the source is not part of this build,
// and the session takes its fallback path.
#include <memory>

class VideoFrame;
struct CaptureDeps;

// The damage-mirror source on the process's mirror device, or null when there is
// none (no mirror device).
std::unique_ptr<VideoFrame> createMirrorFrame(const CaptureDeps& deps);
// The VNC source, or null when it is not available.
std::unique_ptr<VideoFrame> createRfbFrame();
