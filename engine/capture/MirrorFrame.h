#pragma once
// The mirror frame source: attaches the mirror display device (the damage
// mirror, platform/DamageMirror.h) to the desktop, maps its screen copy and ring
// of change records, hands the screen copy to the encoder without copying it,
// and runs a MirrorProtocolMgr that turns the change records into frame-ready
// commands.
#include <memory>
#include <string>

#include "engine/capture/MirrorProtocolMgr.h"
#include "engine/capture/VideoFrame.h"
#include "platform/DamageMirror.h"

class CConfig;

class MirrorFrame : public VideoFrame {
public:
    // The device strings a mirror device is recognised by.
    static constexpr const char* kMirageString = "Mirage Driver";
    static constexpr const char* kDemoForgeString = "DemoForge Mirage Driver";
    // Attach-and-map attempts before Open gives up.
    static constexpr int kAttempts = 3;
    // Pause before the next attempt after a failed map: the device may still be
    // coming up.
    static constexpr int kRetryPauseMs = 500;
    // Pause after a device context could not be made, before the next attempt.
    static constexpr int kContextPauseMs = 100;

    // device: the mirror device to use (the engine's: the process's damage mirror).
    MirrorFrame(const CaptureDeps& deps, platform::DamageMirror& device);
    ~MirrorFrame() override;
    MirrorFrame(const MirrorFrame&) = delete;
    MirrorFrame& operator=(const MirrorFrame&) = delete;

    // Throws UException with the reason when the mirror cannot be used.
    FrameSize Open(std::shared_ptr<FrameSlots>& pictures, int& pixelFormat) override;
    void Close() override;
    bool IsStopped() const override;
    void Stop() override;
    LoopThread* GetThread() override;

    // Whether a mirror device is in the display-device list; logs "Found display
    // device ..." when it is. For the recording session's choice of source.
    static bool DevicePresent(platform::DamageMirror& device);

    bool IsMapped() const { return mapped_; }
    MirrorProtocolMgr& Loop() { return mgr_; }

private:
    // Searches the display devices; leaves device_ empty when none is a mirror.
    void FindMirrorDevice();
    bool AttachMirrorDevice();
    void DetachMirrorDevice();
    void UnmapBuffer();
    // Writes the two device settings; failures are logged and end the routine.
    void WriteDeviceSettings(std::uint32_t attach, std::uint32_t forcedBpp);
    void ReleaseContext();

    CaptureDeps deps_;
    platform::MirrorBufferPair pair_;
    bool mapped_ = false;
    CConfig* config_ = nullptr;
    platform::DisplayDevice device_;
    int width_ = 0;
    int height_ = 0;
    int context_ = 0;
    platform::MirrorMode mode_;
    MirrorProtocolMgr mgr_;
    platform::DamageMirror& driver_;
    // This frame attached the device and has not detached it yet.
    bool attachedHere_ = false;
};
