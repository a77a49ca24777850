/*
 * Runs the overlay's worker thread, which waits on a periodic tick, the queue's event and a stop
 * event. It applies queued records to ZoomModel and OverlayShared and reports changes to the frame
 * as RecorderCommands through poster_; records of source 14 are passed on unchanged. start()
 * launches the loop, and stop() or the destructor must end it before the object goes, since the
 * loop uses its members.
 */
#include "recorder/overlay/OverlayThread.h"

#include <chrono>

#include "common/log/Log.h"
#include "platform/PointerSource.h"
#include "platform/Text.h"
#include "platform/Timer.h"

namespace {

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

OverlayThread::OverlayThread(msgPairQueue& queue, OverlayShared& shared, Poster poster, int screenWidth,
                             int screenHeight, int zoomWidth, int zoomHeight)
    : queue_(queue),
      shared_(shared),
      poster_(std::move(poster)),
      model_(screenWidth, screenHeight, zoomWidth, zoomHeight),
      zoomW_(zoomWidth),
      zoomH_(zoomHeight) {
    shared_.setRect(model_.rect());
}

OverlayThread::~OverlayThread() {
    if (stop(2000) || !thread_.joinable()) return;
    // Told to stop but still busy (a slow post): the body uses this object, so it
    // must end before the object goes; a joinable thread destroyed would end the program.
    logLine(2, "OverlayThread - the loop did not end in time; waiting for it");
    thread_.join();
}

void OverlayThread::start() {
    if (thread_.joinable()) return;
    // Cleared before launching, so a later stop() waits for this run and not for a flag left by an
    // earlier one.
    ended_ = false;
    thread_ = std::thread([this] { run(); });
}

bool OverlayThread::stop(int timeoutMs) {
    if (!thread_.joinable()) return true;
    stop_.set();
    std::unique_lock<std::mutex> l(endMutex_);
    // On timeout the thread stays joinable, so the destructor or a second stop() can still join
    // it.
    if (!endCv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return ended_; })) return false;
    l.unlock();
    thread_.join();
    return true;
}

// Only stored here: the model takes the size at record 53, or at a zoom-in with no desired
// position.
void OverlayThread::setZoomSize(int width, int height) {
    zoomW_ = width;
    zoomH_ = height;
}

void OverlayThread::post(int action, int p1, int p2, const std::string& text) {
    RecorderCommand c;
    c.source = 11;
    c.action = action;
    c.p1 = p1;
    c.p2 = p2;
    c.text = platform::utf8ToUtf16(text);
    poster_(c);
}

void OverlayThread::run() {
    logLine(5, "OverlayThread::run - initializing");
    std::unique_ptr<platform::PointerSource> pointer;
    platform::Timer tick;
    try {
        pointer = std::make_unique<platform::PointerSource>();
        // If either step throws, the error is posted and the loop still runs; with no pointer
        // source each tick keeps the last pointer position.
        tick.armPeriodic(ZoomModel::kTickUs / 1000);
    } catch (const std::exception& e) {
        post(24, 7, 2, std::string("OverlayThread: Init error: ") + e.what());
    }
    logLine(5, "OverlayThread::run - starting loop");
    bool running = true;
    while (running) {
        try {
            const int which =
                platform::waitAny({tick.waitable(), {queue_.event().fd(), true}, {stop_.fd(), true}}, kHeartbeatWaitMs);
            if (which == 2) {
                logLine(5, "OverlayThread::stopIt - Stopping loop");
                break;
            }
            if (which == platform::kWaitTimeout) {
                // Record 105 forgives the next timeout; only a timeout after that is logged.
                if (heartbeatGrace_) heartbeatGrace_ = false;
                else logLine(2, "No heartbeat received in 10s");
                continue;
            }
            const std::int64_t now = nowUs();
            MsgPair m;
            // Records first, then the tick, so a toggle takes effect on this wake.
            while (queue_.pop(m)) {
                // Record 51 ends the loop at once, and records behind it in the queue are not
                // handled.
                if (m.v[1] == 51) {
                    logLine(5, "OverlayThread::stopIt - Stopping loop");
                    running = false;
                    break;
                }
                handle(m, now);
            }
            if (!running) break;
            // Pointer reads and model steps happen only on a tick while zoomed or animating, so an
            // idle overlay does no work per tick.
            if (which == 0 && (model_.animating() || shared_.zoomed)) {
                platform::PointerState p;
                if (pointer && pointer->readState(p)) {
                    lastX_ = p.x;
                    lastY_ = p.y;
                }
                runTick(now);
            }
        } catch (const std::exception& e) {
            // Errors are caught per wake, so one failing record does not end the thread.
            logLine(2, std::string("OverlayThread: Caught an exception: ") + e.what());
        } catch (...) {
            logLine(2, "Unexpected exception in Overlay thread main loop");
        }
    }
    tick.disarm();
    // ended_ is set under the mutex stop() waits on, after the loop's last use of the model, so
    // stop() can join right away.
    std::lock_guard<std::mutex> l(endMutex_);
    ended_ = true;
    endCv_.notify_all();
}

void OverlayThread::runTick(std::int64_t now) {
    const ZoomModel::Tick t = model_.tick(now, lastX_, lastY_, shared_.zoomed, shared_.locked);
    // Nothing is posted for a tick that changes neither the rectangle nor the corners; hiding wins
    // when both hiding and showing are asked for.
    if (!t.moved && !t.hideCorners && !t.showCorners) return;
    shared_.setRect(model_.rect());
    post(85, t.hideCorners ? kCornersHide : t.showCorners ? kCornersShow : kCornersKeep);
}

void OverlayThread::handle(const MsgPair& m, std::int64_t now) {
    const int code = m.v[1];
    // All four parameters and the text are copied, the text converted to UTF-16 as in post.
    if (m.v[0] == 14) {  // the engine client's records go on to the frame
        RecorderCommand c;
        c.source = m.v[0];
        c.action = code;
        c.p1 = m.v[2];
        c.p2 = m.v[3];
        c.p3 = m.v[4];
        c.p4 = m.v[5];
        c.text = platform::utf8ToUtf16(m.text);
        poster_(c);
        return;
    }
    switch (code) {
        case 7:
            logLine(5, "OverlayThread: Recorder Pause");
            paused_ = true;
            shared_.paused = true;
            break;
        case 8:
            logLine(5, "OverlayThread: Recorder Resumed");
            paused_ = false;
            shared_.paused = false;
            break;
        case 14:
        case 15: {
            const bool zoomed = shared_.zoomed;
            int status = 0;
            // Record 15 while zoomed only flips the lock; otherwise both codes toggle the zoom,
            // and toggle is told whether the code was 15.
            if (code == 15 && zoomed) {
                status = ZoomModel::toggleLock(shared_.locked);
            } else {
                // A picked window brings its own size along with its position.
                if (!zoomed && !model_.hasDesired()) model_.setZoomSize(zoomW_, zoomH_);
                status = model_.toggle(zoomed, code == 15, now);
                logLine(5, zoomed ? "TogglePan - zoom out" : "TogglePan - zoom in");
                if (status == ZoomModel::kUnzoomed) logLine(5, "UNZOOMED");
            }
            // A zero status posts nothing; any other is sent as action 24 with the status as p1.
            if (status) post(24, status);
            break;
        }
        case 27: logLine(5, m.text); break;
        case 29:
            // Reset also clears the pause and hides the corners, and the reset rectangle is
            // published before the post.
            model_.reset();
            paused_ = false;
            shared_.paused = false;
            shared_.setRect(model_.rect());
            post(85, kCornersHide);
            break;
        case 53: model_.setZoomSize(zoomW_, zoomH_); break;
        case 100: model_.setZoomSize(m.v[2], m.v[3]); break;
        case 101:
            model_.setDesired(m.v[2], m.v[3]);
            if (m.v[2] != -1) logLine(5, "Setting desired cursor position");
            break;
        case 105: heartbeatGrace_ = true; break;
        case kDragCorner:
            // v[5] packs the modifiers: bit 0 for Shift, bit 1 for Ctrl.
            model_.dragCorner(m.v[2], m.v[3], m.v[4], (m.v[5] & 1) != 0, (m.v[5] & 2) != 0);
            shared_.setRect(model_.rect());
            post(85, kCornersShow);
            break;
        default: break;
    }
}
