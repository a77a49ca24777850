/*
 * Runs a worker thread that drains the client's inbound queue and hands each engine message to the
 * main command queue through the poster, as a RecorderCommand with source 2. start launches the
 * thread. stop queues the stop record (4, 18) behind any pending messages. join waits on endedCv_
 * until ended_ is set, then joins the thread. markEnded is the only place that sets ended_,
 * whether the thread ends on the stop record or on an exception.
 */
#include "recorder/CEventRelay.h"

#include <chrono>

#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"

CEventRelay::CEventRelay(CInboundQueue& inbound, Poster poster) : inbound_(inbound), poster_(std::move(poster)) {}

CEventRelay::~CEventRelay() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void CEventRelay::start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> l(mutex_);
        ended_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

void CEventRelay::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (ended_) return;
    }
    MessageRecord r;
    r.eType = 4;
    r.code = 18;
    inbound_.post(std::move(r));
}

bool CEventRelay::join(int timeoutMs) {
    if (!thread_.joinable()) return true;
    std::unique_lock<std::mutex> l(mutex_);
    // The predicate rechecks ended_, so a markEnded that ran before this wait still counts. On a
    // timeout the thread keeps running and stays joinable.
    if (!endedCv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return ended_; })) return false;
    l.unlock();
    thread_.join();
    return true;
}

void CEventRelay::run() {
    try {
        for (;;) {
            inbound_.event().wait(kWaitMs);
            MessageRecord m;
            while (inbound_.pop(m)) {
                if (m.eType == 4 && m.code == 18) {
                    markEnded();
                    return;
                }
                RecorderCommand c;
                c.source = 2;
                // The fields shift by one: the message's code becomes the action, and p2, p3, p4
                // and flags fill p1..p4. The message's own p1 is not carried over.
                c.action = m.code;
                c.p1 = m.p2;
                c.p2 = m.p3;
                c.p3 = m.p4;
                c.p4 = m.flags;
                c.text = m.message;
                // A command refused kPostAttempts times, five waits of 250 ms each, is dropped,
                // and the next message is handled.
                for (int i = 0; i < kPostAttempts; ++i) {
                    if (poster_(c) == 1) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPostRetryMs));
                }
            }
        }
    } catch (const std::exception& e) {
        logLine(2, std::string("Engine event relay ended: ") + e.what());
    } catch (...) {
        logLine(2, "Engine event relay ended");
    }
    markEnded();
}

void CEventRelay::markEnded() {
    std::lock_guard<std::mutex> l(mutex_);
    ended_ = true;
    endedCv_.notify_all();
}
