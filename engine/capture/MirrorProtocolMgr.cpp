#include "engine/capture/MirrorProtocolMgr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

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
#include "platform/Event.h"

namespace {

// Record types as the mirror writes them.
bool ignoredType(std::uint32_t t) {
    return t <= 3 || t == 48 || t == 49;
}
bool changedType(std::uint32_t t) {
    return (t >= 11 && t <= 15) || t == 18;
}

struct Accumulated {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right == 0; }
};

}  // namespace

// Everything the loop thread touches. Shared with the thread so that a loop
// abandoned after a stop time-out never reaches into a deleted manager, and the
// change buffer it reads stays mapped through keepAlive.
struct MirrorProtocolMgr::LoopState {
    std::atomic<bool> stop{false};
    // Copied when configured: a reload of the settings never reaches a running loop.
    std::string frameRate;
    // Looked up once when configured, not for every picture: the registry sits
    // behind a cross-process lock.
    CcmdQueue* encoder = nullptr;
    // Process-wide in the engine: they outlive a loop that was abandoned.
    CoutboundQueue* outbound = nullptr;
    rfb::RfbCursor* cursor = nullptr;
    const std::uint8_t* changeBuffer = nullptr;
    std::shared_ptr<const void> keepAlive;
    std::shared_ptr<platform::Event> changed;
    std::shared_ptr<const std::atomic<std::uint32_t>> pointer;
    std::shared_ptr<const std::atomic<bool>> sourceLost;
    int width = 0;
    int height = 0;
    // Where whole pictures go: the mirror's screen copy, the slots, and the lock
    // the mirror holds while it writes that copy. No slots: frame-ready only.
    const std::uint8_t* screen = nullptr;
    std::shared_ptr<FrameSlots> pictures;
    std::shared_ptr<std::mutex> screenLock;
    // Serial of the pointer shape last seen; 0 before any.
    std::uint64_t lastCursor = 0;
    // Set by Stop so an idle pass ends at once rather than after its half period.
    platform::Event wake{"MirrorProtocolMgrWake"};
    std::atomic<int> periodMs{0};
    std::atomic<std::uint64_t> posted{0};
    std::atomic<std::uint64_t> pointerReads{0};
};

MirrorProtocolMgr::MirrorProtocolMgr(const CaptureDeps& deps)
    : deps_(deps), state_(std::make_shared<LoopState>()) {
    state_->outbound = &deps_.outbound;
    state_->cursor = &deps_.cursor;
}

MirrorProtocolMgr::~MirrorProtocolMgr() {
    if (!IsStopped()) Stop();
    // A thread that ended after Stop gave up on it can be joined now.
    if (thread_) thread_->tryJoin(0);
}

void MirrorProtocolMgr::Configure(const void* changeBuffer, std::shared_ptr<const void> keepAlive,
                                  int width, int height,
                                  std::shared_ptr<platform::Event> changed,
                                  std::shared_ptr<const std::atomic<std::uint32_t>> pointerActivity,
                                  std::shared_ptr<const std::atomic<bool>> sourceLost) {
    if (state_.use_count() > 1) {
        // An abandoned loop still holds the old state: start afresh beside it.
        auto fresh = std::make_shared<LoopState>();
        fresh->lastCursor = state_->lastCursor;
        fresh->outbound = state_->outbound;
        fresh->cursor = state_->cursor;
        state_ = std::move(fresh);
    }
    state_->frameRate = deps_.config.frameRate;
    state_->encoder = deps_.shared.encoderQueue();
    state_->changeBuffer = static_cast<const std::uint8_t*>(changeBuffer);
    state_->keepAlive = std::move(keepAlive);
    state_->changed = std::move(changed);
    // Pointer reports only help a loop the mirror also wakes.
    state_->pointer = state_->changed ? std::move(pointerActivity) : nullptr;
    state_->sourceLost = std::move(sourceLost);
    state_->width = width;
    state_->height = height;
    state_->wake.tryConsume();
    state_->stop.store(false);
}

void MirrorProtocolMgr::SetPictures(const void* screenBuffer, std::shared_ptr<FrameSlots> pictures,
                                    std::shared_ptr<std::mutex> screenLock) {
    state_->screen = static_cast<const std::uint8_t*>(screenBuffer);
    state_->pictures = std::move(pictures);
    state_->screenLock = std::move(screenLock);
}

void MirrorProtocolMgr::Start() {
    if (thread_ && thread_->isRunning()) return;  // one loop at a time
    thread_.reset();
    auto state = state_;
    // The loop thread has no name of its own; this one is only for debuggers.
    thread_ = std::make_unique<LoopThread>("MirrorProtocol", [state] { Loop(*state); });
}

void MirrorProtocolMgr::run() {
    Loop(*state_);
}

void MirrorProtocolMgr::Stop() {
    logLine(5, "MirrorProtocolMgr::Stop - Stopping mirror loop");
    state_->stop.store(true);
    state_->wake.set();
    if (thread_) {
        if (!thread_->tryJoin(kStopWaitMs))
            logLine(2, "Timeout stopping MirrorProtocolMgr. Killing thread.");
        thread_.reset();
    }
}

bool MirrorProtocolMgr::IsStopped() const {
    return state_->stop.load();
}

int MirrorProtocolMgr::CurrentPeriodMs() const {
    return state_->periodMs.load();
}

std::uint64_t MirrorProtocolMgr::FramesPosted() const {
    return state_->posted.load();
}

std::uint64_t MirrorProtocolMgr::PointerReads() const {
    return state_->pointerReads.load();
}

int MirrorProtocolMgr::PeriodFor(const std::string& frameRate, bool logInvalid) {
    return captureloop::periodFor(frameRate, kDefaultRate, logInvalid);
}

void MirrorProtocolMgr::Loop(LoopState& s) {
    s.outbound->post(codes::chan::Main, codes::msg::Status, codes::status::RecorderStarted);
    try {
        if (!s.changeBuffer) throw UException("no change buffer");
        const int period = PeriodFor(s.frameRate);
        s.periodMs.store(period);
        const long long periodUs = static_cast<long long>(period) * 1000;
        const int idleMs = std::max(1, static_cast<int>(periodUs / 2000));

        // The mirror publishes the counter after the records and pixels before it.
        const auto* counter = reinterpret_cast<const std::uint32_t*>(s.changeBuffer);
        const std::uint8_t* records = s.changeBuffer + 4;

        using Clock = std::chrono::steady_clock;
        auto since = Clock::now();
        Accumulated acc;
        std::uint32_t r = 0;
        bool badCounterLogged = false;
        // Pointer reports seen at the last pointer read; the first period reads it anyway.
        std::uint32_t pointerSeen = s.pointer ? s.pointer->load(std::memory_order_acquire) : 0;
        auto lastPointerRead = since - std::chrono::milliseconds(kPointerRecheckMs);
        auto pointerStill = [&] {
            return s.pointer && s.pointer->load(std::memory_order_acquire) == pointerSeen &&
                   Clock::now() - lastPointerRead < std::chrono::milliseconds(kPointerRecheckMs);
        };
        auto readCounter = [&] {
            std::uint32_t w = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
            if (w >= kRingRecords) {
                // Never read beyond the ring; wait for a counter that makes sense.
                if (!badCounterLogged)
                    logLine(2, "MirrorProtocolMgr::run - change counter out of range: " +
                                   std::to_string(w));
                badCounterLogged = true;
                w = r;
            }
            return w;
        };
        // Takes the records up to w into acc.
        auto absorb = [&](std::uint32_t w) {
            while (r != w) {
                // Past the driver's wrap-around: read to the end of the ring, then from 0.
                const std::uint32_t end = w < r ? kRingRecords : w;
                for (std::uint32_t i = r; i < end; ++i) {
                    std::int32_t f[5];
                    std::memcpy(f, records + static_cast<std::size_t>(i) * kRecordBytes, sizeof f);
                    const auto type = static_cast<std::uint32_t>(f[0]);
                    if (ignoredType(type)) continue;
                    if (!changedType(type)) {
                        logLine(2, "Unknown mirror message type: " + std::to_string(type));
                        continue;
                    }
                    const std::int32_t left = f[1], top = f[2], right = f[3], bottom = f[4];
                    // An empty rectangle changed nothing (and would pass for "none yet").
                    if (right <= left || bottom <= top) continue;
                    if (acc.empty()) {
                        acc = {left, top, right, bottom};
                    } else {
                        acc.left = std::min(acc.left, left), acc.top = std::min(acc.top, top);
                        acc.right = std::max(acc.right, right);
                        acc.bottom = std::max(acc.bottom, bottom);
                    }
                }
                r = end < kRingRecords ? end : 0;
            }
        };
        auto clipped = [&](Accumulated a) {
            if (s.width > 0 && s.height > 0) {
                a.left = std::max(a.left, 0), a.top = std::max(a.top, 0);
                a.right = std::min(a.right, s.width);
                a.bottom = std::min(a.bottom, s.height);
            }
            return a;
        };
        // Copies the screen as it stands between two of the mirror's passes into a
        // free slot. The records that arrived meanwhile are taken in first: their
        // pixels are in the copy, so their rectangles belong to this picture.
        auto publishPicture = [&] {
            if (!s.pictures || !s.screen) return;
            std::unique_lock<std::mutex> lock;
            if (s.screenLock) lock = std::unique_lock(*s.screenLock);
            absorb(readCounter());
            const Accumulated a = clipped(acc);
            if (a.right <= 0 || a.left >= a.right || a.top >= a.bottom) return;
            s.pictures->publishFrom(s.screen, static_cast<std::size_t>(s.pictures->width()) * 4,
                                    FrameSlots::nowMicros(),
                                    {a.left, a.top, a.right - a.left, a.bottom - a.top});
        };

        while (!s.stop.load()) {
            // The screen copy keeps the mirror's last picture; no record follows it.
            if (s.sourceLost && s.sourceLost->load())
                throw UException("the mirror lost the screen: the connection to the X server was lost");
            const std::uint32_t w = readCounter();

            if (std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count() >
                periodUs) {
                if (!pointerStill()) {
                    if (s.pointer) pointerSeen = s.pointer->load(std::memory_order_acquire);
                    lastPointerRead = Clock::now();
                    s.cursor->GetCurrentCursor(s.lastCursor);
                    s.pointerReads.fetch_add(1);
                }
                if (!acc.empty()) {
                    publishPicture();
                    const Accumulated out = clipped(acc);
                    if (out.right > 0 && out.left < out.right && out.top < out.bottom) {
                        const auto p1 = static_cast<std::int32_t>(
                            (static_cast<std::uint32_t>(out.left) << 16) +
                            static_cast<std::uint32_t>(out.top));
                        const auto p2 = static_cast<std::int32_t>(
                            (static_cast<std::uint32_t>(out.right - out.left) << 16) +
                            static_cast<std::uint32_t>(out.bottom - out.top));
                        if (s.encoder)
                            s.encoder->push(codes::origin::Session, codes::icmd::FrameReady, p1, p2);
                        s.posted.fetch_add(1);
                    }
                    acc = {};
                }
                since = Clock::now();
                continue;  // the counter may have moved while the picture was copied
            }

            if (w == r) {
                const long long usLeft =
                    periodUs -
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
                const int toPeriodEnd = static_cast<int>(std::clamp<long long>(usLeft / 1000 + 1, 1, INT_MAX));
                if (s.changed) {
                    // The mirror says when records (and pointer moves) arrive.
                    // With changes to post or a pointer to read, sleep to the end
                    // of the period; with neither, until something happens (or the
                    // still pointer is due for its recheck).
                    int timeout = toPeriodEnd;
                    if (acc.empty() && pointerStill()) {
                        const auto recheck = std::chrono::ceil<std::chrono::milliseconds>(
                            lastPointerRead + std::chrono::milliseconds(kPointerRecheckMs) - Clock::now());
                        timeout = static_cast<int>(std::clamp<long long>(recheck.count(), toPeriodEnd, INT_MAX));
                    }
                    const platform::Waitable sources[] = {{s.wake.fd(), true}, {s.changed->fd(), true}};
                    platform::waitAny(sources, 2, timeout);
                } else {
                    // Half a period, but when the period ends within the next
                    // half, until its end: waking every half period would find the
                    // period just short of over (2 x 33 < 67 ms) and post only
                    // every third wake-up, a third fewer frames than asked for.
                    s.wake.wait(toPeriodEnd < 2 * idleMs ? toPeriodEnd : idleMs);
                }
                continue;
            }
            absorb(w);
        }
    } catch (...) {
        captureloop::reportLoopFailure("MirrorProtocolMgr", s.stop, s.encoder, *s.outbound);
    }
}
