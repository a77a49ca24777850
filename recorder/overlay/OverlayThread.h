#pragma once
// The overlay thread: it owns the zoom animation. It wakes on its tick (about
// 15 a second, only doing work while zoomed or animating) and on the overlay
// command queue (the frame's zoom toggles, the engine's pause, resume and
// heartbeat), moves the zoom rectangle and tells the frame through the main
// command queue: action 24 with the zoom status, action 85 after every move.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/queue/CMainCmdQueue.h"
#include "common/queue/msgPairQueue.h"
#include "platform/Event.h"
#include "recorder/overlay/ZoomModel.h"

// What the frame and the overlay thread share. The frame writes the flags; the
// thread and the corner drags write the rectangle.
struct OverlayShared {
    std::atomic<bool> zoomed{false};
    std::atomic<bool> locked{false};
    std::atomic<bool> paused{false};
    ZoomRect rect() const {
        std::lock_guard<std::mutex> l(mutex);
        return rect_;
    }
    void setRect(const ZoomRect& r) {
        std::lock_guard<std::mutex> l(mutex);
        rect_ = r;
    }

private:
    mutable std::mutex mutex;
    ZoomRect rect_;
};

class OverlayThread {
public:
    using Poster = std::function<int(const RecorderCommand&)>;
    // Private codes on the overlay queue.
    static constexpr int kDragCorner = 120;  // p1 corner, p2 x, p3 y, p4 1 shift | 2 ctrl
    // Without a heartbeat for this long the engine is silent: worth a log line.
    static constexpr int kHeartbeatWaitMs = 10000;
    // Action 85's p1: what the corner markers should do.
    static constexpr int kCornersKeep = 0, kCornersShow = 1, kCornersHide = -1;

    OverlayThread(msgPairQueue& queue, OverlayShared& shared, Poster poster, int screenWidth, int screenHeight,
                  int zoomWidth, int zoomHeight);
    ~OverlayThread();
    OverlayThread(const OverlayThread&) = delete;
    OverlayThread& operator=(const OverlayThread&) = delete;

    void start();
    // Asks the loop to end and waits up to timeoutMs for it; true when it ended.
    bool stop(int timeoutMs);

    // The configuration's zoom size changed (applied on the thread's next wake).
    void setZoomSize(int width, int height);

private:
    void run();
    void handle(const MsgPair& m, std::int64_t nowUs);
    void runTick(std::int64_t nowUs);
    void post(int action, int p1 = 0, int p2 = 0, const std::string& text = {});

    msgPairQueue& queue_;
    OverlayShared& shared_;
    Poster poster_;
    ZoomModel model_;
    std::thread thread_;
    platform::Event stop_{"OverlayThreadStop"};
    std::atomic<int> zoomW_, zoomH_;
    bool heartbeatGrace_ = true;
    bool paused_ = false;
    int lastX_ = -1, lastY_ = -1;
    std::mutex endMutex_;
    std::condition_variable endCv_;
    bool ended_ = false;
};
