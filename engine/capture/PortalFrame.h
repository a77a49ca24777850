#pragma once
// The Wayland frame source: the desktop's ScreenCast portal shares a monitor and
// PipeWire delivers its pictures. Each picture is copied (only what the
// compositor says changed) into the frame slots on PipeWire's thread and timed
// on arrival with the engine's clock; the pointer comes as metadata where the
// portal offers it (the engine paints it, zoom follows it) and is part of the
// picture otherwise. The end of the stream ends the recording with a whole file.
#include <atomic>
#include <memory>

#include "engine/capture/CaptureDeps.h"
#include "engine/capture/VideoFrame.h"
#include "platform/PipeWireStream.h"
#include "platform/ScreenCastPortal.h"

class PortalFrame : public VideoFrame {
public:
    // The longest wait for the first picture after the portal said yes.
    static constexpr int kFirstFrameWaitMs = 5000;

    explicit PortalFrame(const CaptureDeps& deps);
    ~PortalFrame() override;
    PortalFrame(const PortalFrame&) = delete;
    PortalFrame& operator=(const PortalFrame&) = delete;

    // Throws UException with a message for the user: declined, no portal, no picture.
    FrameSize Open(std::shared_ptr<FrameSlots>& pictures, int& pixelFormat) override;
    void Close() override;
    bool IsStopped() const override;
    void Stop() override;

    // Whether the automatic choice picks this source: a Wayland session.
    static bool Preferred();

private:
    struct State;
    CaptureDeps deps_;
    std::shared_ptr<State> state_;
    platform::ScreenCastPortal portal_;
    platform::PipeWireStream stream_;
};
