#pragma once
// The outbound worker: takes engine messages off the outbound queue and fires
// each at the client's sink through the door object. The stop marker (eType 3,
// code 18) ends it; it is never fired.
#include <atomic>
#include <memory>

#include "common/WorkerThread.h"

class CLRCommunicator;
class CoutboundQueue;

class COutboundThread {
public:
    // Nothing is due on a time-out; the wait only bounds how long a lost wake-up
    // could go unnoticed.
    static constexpr int kWaitMs = 30000;

    COutboundThread(CLRCommunicator& communicator, CoutboundQueue& queue);
    // Joins the thread; stop it first (post the stop marker).
    virtual ~COutboundThread();
    COutboundThread(const COutboundThread&) = delete;
    COutboundThread& operator=(const COutboundThread&) = delete;

    void start();
    // The loop; returns on the stop marker or a failed wait.
    virtual void run();
    // Posts the stop marker.
    void requestStop();
    // Waits until the thread has ended (negative: no limit); true when it has.
    bool join(int timeoutMs);
    // Set while run() is inside its loop.
    bool running() const { return running_.load(); }

private:
    CLRCommunicator& communicator_;
    CoutboundQueue& queue_;
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
    std::unique_ptr<WorkerThread> thread_;
};
