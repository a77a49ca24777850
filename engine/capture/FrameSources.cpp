#include "engine/capture/FrameSources.h"

#include "engine/capture/VideoFrame.h"

// Not built in this build: the mirror and VNC sources join later.
std::unique_ptr<VideoFrame> createMirrorFrame() { return nullptr; }
std::unique_ptr<VideoFrame> createRfbFrame() { return nullptr; }
