#include "engine/capture/FrameSources.h"

#include "engine/capture/VideoFrame.h"
#include "engine/rfb/RfbFrame.h"

// The mirror source joins later: until then there is no mirror device.
std::unique_ptr<VideoFrame> createMirrorFrame() { return nullptr; }
std::unique_ptr<VideoFrame> createRfbFrame() { return std::make_unique<rfb::RfbFrame>(); }
