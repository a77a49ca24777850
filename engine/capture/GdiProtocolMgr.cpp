#include "engine/capture/GdiProtocolMgr.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "common/EngineCodes.h"
#include "common/UException.h"
#include "common/config/CConfig.h"
#include "common/log/Log.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/capture/FrameSlots.h"
#include "engine/capture/LoopSupport.h"
#include "engine/core/CServerShared.h"
#include "engine/rfb/RfbCursor.h"
#include "platform/ScreenGrabber.h"
#include "platform/Timer.h"
#include "platform/XConnection.h"

// Everything the loop thread touches. Shared with the thread so that a loop
// abandoned after a stop time-out never reaches into a deleted manager.
struct GdiProtocolMgr::LoopState {
    std::atomic<bool> stop{false};
    // Copied when configured: a reload of the settings never reaches a running loop.
    std::string frameRate;
    // Looked up once when configured, not for every picture: the registry sits
    // behind a cross-process lock.
    CcmdQueue* encoder = nullptr;
    // Process-wide in the engine: they outlive a loop that was abandoned.
    CoutboundQueue* outbound = nullptr;
    rfb::RfbCursor* cursor = nullptr;
    std::shared_ptr<platform::ScreenGrabber> grabber;
    std::shared_ptr<FrameSlots> pictures;
    int width = 0;
    int height = 0;
    // Serial of the pointer shape last seen; 0 before any.
    std::uint64_t lastCursor = 0;
    platform::Timer timer;
    std::atomic<bool> timerHeld{false};
    std::atomic<int> periodMs{0};
};

GdiProtocolMgr::GdiProtocolMgr(const CaptureDeps& deps) : deps_(deps), state_(std::make_shared<LoopState>()) {
    state_->outbound = &deps_.outbound;
    state_->cursor = &deps_.cursor;
}

GdiProtocolMgr::~GdiProtocolMgr() {
    if (!IsStopped()) Stop();
    // A thread that ended after Stop gave up on it can be joined now.
    if (thread_) thread_->tryJoin(0);
}

void GdiProtocolMgr::Configure(std::shared_ptr<platform::ScreenGrabber> grabber,
                               std::shared_ptr<FrameSlots> pictures, int width, int height) {
    if (state_.use_count() > 1) {
        // An abandoned loop still holds the old state: start afresh beside it.
        auto fresh = std::make_shared<LoopState>();
        fresh->lastCursor = state_->lastCursor;
        fresh->outbound = state_->outbound;
        fresh->cursor = state_->cursor;
        state_ = std::move(fresh);
    }
    state_->grabber = std::move(grabber);
    state_->pictures = std::move(pictures);
    state_->width = width;
    state_->height = height;
    state_->frameRate = deps_.config.frameRate;
    state_->encoder = deps_.shared.encoderQueue();
    state_->stop.store(false);
}

void GdiProtocolMgr::Start() {
    if (thread_ && thread_->isRunning()) return;  // one loop at a time
    thread_.reset();
    auto state = state_;
    thread_ = std::make_unique<LoopThread>(kThreadName, [state] { Loop(*state); });
}

void GdiProtocolMgr::run() {
    Loop(*state_);
}

void GdiProtocolMgr::Stop() {
    logLine(5, "GdiProtocolMgr::Stop - Stopping gdi loop");
    state_->stop.store(true);
    if (thread_) {
        if (!thread_->tryJoin(kStopWaitMs))
            logLine(2, "Timeout stopping GdiProtocolMgr. Killing thread.");
        thread_.reset();
    }
    if (state_->timerHeld.exchange(false)) state_->timer.disarm();
}

bool GdiProtocolMgr::IsStopped() const {
    return state_->stop.load();
}

int GdiProtocolMgr::CurrentPeriodMs() const {
    return state_->periodMs.load();
}

int GdiProtocolMgr::PeriodFor(const std::string& frameRate) {
    return captureloop::periodFor(frameRate, kDefaultRate, true);
}

void GdiProtocolMgr::Loop(LoopState& s) {
    s.outbound->post(codes::chan::Main, codes::msg::Status, codes::status::RecorderStarted);
    try {
        const int period = PeriodFor(s.frameRate);
        s.periodMs.store(period);
        // timerfd ticks are as fine as the period asks; there is no system timer
        // resolution to raise on this platform.
        if (!s.timer.armPeriodic(period)) throw UException("cannot start the capture timer");
        s.timerHeld.store(true);

        const std::int32_t changed = static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(s.width) << 16) | static_cast<std::uint32_t>(s.height));
        bool grabFailureLogged = false;
        while (!s.stop.load()) {
            if (!s.timer.wait(kTickWaitMs)) continue;
            if (s.stop.load()) break;

            const FrameSlots::Target target =
                s.pictures ? s.pictures->beginWrite() : FrameSlots::Target{};
            if (s.grabber && !s.grabber->grab(target.index)) {
                // No screen to read any more: the recording ends with what it has.
                if (s.grabber->lost()) throw UException(platform::kConnectionLostText);
                // The buffer keeps its last contents and the loop goes on; say so once.
                if (!grabFailureLogged)
                    logLine(2, "GdiProtocolMgr::run - the screen could not be read (X error " +
                                   std::to_string(s.grabber->lastError()) + ")");
                grabFailureLogged = true;
            } else {
                grabFailureLogged = false;
                if (s.pictures) s.pictures->publish(FrameSlots::nowMicros(), {0, 0, s.width, s.height});
            }
            if (s.encoder)
                s.encoder->push(codes::origin::Session, codes::icmd::FrameReady, 0, changed);
            s.cursor->GetCurrentCursor(s.lastCursor);
        }
    } catch (...) {
        captureloop::reportLoopFailure("GdiProtocolMgr", s.stop, s.encoder, *s.outbound);
    }
    if (s.timerHeld.exchange(false)) s.timer.disarm();
}
