#pragma once
// The mirror capture loop: reads the mirror's ring of change records, merges the
// changed rectangles of one frame period into one and tells the encoder
// (frame-ready) once per period in which something changed. While nothing
// changes it only reads the ring's counter every half period.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/capture/CaptureDeps.h"
#include "engine/capture/LoopThread.h"

class CConfig;
class FrameSlots;
namespace platform {
class Event;
}

class MirrorProtocolMgr {
public:
    // How long Stop waits for the loop before abandoning it.
    static constexpr int kStopWaitMs = 15000;
    // With pointer activity reported, a still pointer is still read this often:
    // the reports miss a pointer moved by a program (a warp).
    static constexpr int kPointerRecheckMs = 1000;
    // Used when frameRate is not a positive number.
    static constexpr int kDefaultRate = 15;
    // The ring the mirror writes: a counter, then this many records.
    static constexpr std::uint32_t kRingRecords = 20000;
    static constexpr std::size_t kRecordBytes = 52;

    explicit MirrorProtocolMgr(const CaptureDeps& deps);
    ~MirrorProtocolMgr();
    MirrorProtocolMgr(const MirrorProtocolMgr&) = delete;
    MirrorProtocolMgr& operator=(const MirrorProtocolMgr&) = delete;

    // The change buffer to read. keepAlive holds its memory for the loop, which
    // may outlive a stop time-out; width and height (when above 0) bound the
    // rectangles posted; changed, when the mirror offers it, is set whenever new
    // records are published, so an idle loop need not look before the period
    // ends. Clears the stop flag.
    // pointerActivity, when the mirror offers it, counts pointer moves and shape
    // changes: the pointer is then read only in periods after it changed.
    // sourceLost, when the mirror offers it, is set once the mirror has lost the
    // screen for good (the X server ended): the loop then fails as on any error.
    void Configure(const void* changeBuffer, std::shared_ptr<const void> keepAlive = {},
                   int width = 0, int height = 0, std::shared_ptr<platform::Event> changed = {},
                   std::shared_ptr<const std::atomic<std::uint32_t>> pointerActivity = {},
                   std::shared_ptr<const std::atomic<bool>> sourceLost = {});
    // Whole pictures: at the end of each period with changes the loop copies the
    // mirror's screen (rows width x 4 bytes apart) into pictures while it holds
    // screenLock, then posts frame-ready. Call after Configure.
    void SetPictures(const void* screenBuffer, std::shared_ptr<FrameSlots> pictures,
                     std::shared_ptr<std::mutex> screenLock);
    void Start();
    // The loop itself, on the calling thread (Start runs it on the loop thread).
    void run();
    void Stop();
    bool IsStopped() const;
    LoopThread* GetThread() { return thread_.get(); }

    // The period for a frameRate setting, in ms; logs the configuration error
    // when asked and the setting is not a positive number.
    static int PeriodFor(const std::string& frameRate, bool logInvalid = true);
    // The period of the running (or last) loop, 0 before the first.
    int CurrentPeriodMs() const;
    // Frame-ready commands posted, and pointer reads done, by the running (or last) loop.
    std::uint64_t FramesPosted() const;
    std::uint64_t PointerReads() const;

private:
    struct LoopState;
    static void Loop(LoopState& s);

    CaptureDeps deps_;
    std::shared_ptr<LoopState> state_;
    std::unique_ptr<LoopThread> thread_;
};
