#pragma once
// Hands the engine's events from the client's inbound queue (filled by the event
// sink on the connection's reader thread) to the main command queue, so that
// every engine message is acted on by the frame's thread.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/queue/CMainCmdQueue.h"

class CInboundQueue;

class CEventRelay {
public:
    using Poster = std::function<int(const RecorderCommand&)>;
    // A hand-over that fails (the main queue's lock timed out) is tried again.
    static constexpr int kPostAttempts = 5;
    static constexpr int kPostRetryMs = 250;
    // Wakes now and then even without events: a lost wake-up costs at most this.
    static constexpr int kWaitMs = 30000;

    CEventRelay(CInboundQueue& inbound, Poster poster);
    ~CEventRelay();  // stop() and join
    CEventRelay(const CEventRelay&) = delete;
    CEventRelay& operator=(const CEventRelay&) = delete;

    void start();
    // Queues the stop record (4, 18) behind whatever is waiting; returns at once.
    void stop();
    // Waits up to timeoutMs for the thread to end; true when it did.
    bool join(int timeoutMs);

private:
    void run();
    void markEnded();
    CInboundQueue& inbound_;
    Poster poster_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable endedCv_;
    bool ended_ = false;
};
