#pragma once
// The screen-copy capture loop: on a periodic timer at the configured frame rate
// it copies the screen into a free picture slot, publishes it, tells the encoder
// (frame-ready, the whole picture changed) and polls the mouse pointer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/capture/CaptureDeps.h"
#include "engine/capture/LoopThread.h"

class CConfig;
class FrameSlots;
namespace platform {
class ScreenGrabber;
class Timer;
}  // namespace platform

class GdiProtocolMgr {
public:
    static constexpr const char* kThreadName = "Gdi Protocol Mgr Thread";
    // How long Stop waits for the loop before abandoning it.
    static constexpr int kStopWaitMs = 15000;
    // The longest wait for a tick: the stop flag is seen at least this often even
    // if the timer never fires.
    static constexpr int kTickWaitMs = 5000;
    // Used when frameRate is not a positive number.
    static constexpr int kDefaultRate = 15;

    explicit GdiProtocolMgr(const CaptureDeps& deps);
    ~GdiProtocolMgr();
    GdiProtocolMgr(const GdiProtocolMgr&) = delete;
    GdiProtocolMgr& operator=(const GdiProtocolMgr&) = delete;

    // The grabber, the slots over its images (image i is slot i) and their size.
    // Clears the stop flag.
    void Configure(std::shared_ptr<platform::ScreenGrabber> grabber,
                   std::shared_ptr<FrameSlots> pictures, int width, int height);
    void Start();
    // The loop itself, on the calling thread (Start runs it on the loop thread).
    void run();
    void Stop();
    bool IsStopped() const;
    LoopThread* GetThread() { return thread_.get(); }

    // The period the loop runs at for a frameRate setting, in ms; logs the
    // configuration error when the setting is not a positive number.
    static int PeriodFor(const std::string& frameRate);
    // The period of the running (or last) loop, 0 before the first.
    int CurrentPeriodMs() const;

private:
    struct LoopState;
    static void Loop(LoopState& s);

    CaptureDeps deps_;
    std::shared_ptr<LoopState> state_;
    std::unique_ptr<LoopThread> thread_;
};
