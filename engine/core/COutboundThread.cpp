/*
 * Runs the outbound worker. start() launches run() on its own thread, which sleeps on the outbound
 * queue's waitable and fires each popped message through the door object. It stops when it pops
 * the stop marker that requestStop() posts, or when the wait fails.
 */
#include "engine/core/COutboundThread.h"

#include <chrono>

#include "common/EngineCodes.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CLRCommunicator.h"
#include "platform/Event.h"

COutboundThread::COutboundThread(CLRCommunicator& communicator, CoutboundQueue& queue)
    : communicator_(communicator), queue_(queue) {}

COutboundThread::~COutboundThread() {
    if (thread_) thread_->tryJoin(-1);
}

void COutboundThread::start() {
    finished_.store(false);
    running_.store(true);  // set before the thread runs: a stop right after start must wait for it
    thread_ = std::make_unique<WorkerThread>("Outbound Thread", [this] {
        run();
        finished_.store(true);
    });
}

void COutboundThread::requestStop() {
    queue_.post(codes::chan::Internal, codes::msg::StopMarker);
}

// True at once when the thread was never started, so callers may join unconditionally.
bool COutboundThread::join(int timeoutMs) { return !thread_ || thread_->tryJoin(timeoutMs); }

void COutboundThread::run() {
    running_.store(true);
    try {
        bool going = true;
        while (going) {
            // A time-out only loops back to wait again.
            const int w = platform::waitAny({queue_.waitable()}, kWaitMs);
            if (w == platform::kWaitFailed) {
                logLine(2, "COutboundThread::run - waiting on the outbound queue failed");
                break;
            }
            if (w == platform::kWaitTimeout) continue;
            MessageRecord m;
            // Drains everything ready before waiting again; messages popped after the stop marker
            // would be are not reached, since the loop ends on the marker.
            while (going && queue_.pop(m)) {
                if (m.code == codes::msg::StopMarker) {
                    going = false;
                    break;
                }
                communicator_.fire(m);
            }
        }
    } catch (const std::exception& e) {
        logLine(2, std::string("COutboundThread::run - ") + e.what());
    } catch (...) {
        logLine(2, "COutboundThread::run - unexpected exception");
    }
    // Cleared on every way out, exceptions included, so running() tells the module whether a stop
    // request is still needed.
    running_.store(false);
}
