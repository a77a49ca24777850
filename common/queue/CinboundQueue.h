#pragma once
// The engine's queue of client commands ("InboundCmdQueue"): one per process.
#include <deque>
#include <mutex>

#include "common/queue/cmdData.h"
#include "platform/Event.h"

class CinboundQueue {
public:
    CinboundQueue();
    CinboundQueue(const CinboundQueue&) = delete;
    CinboundQueue& operator=(const CinboundQueue&) = delete;

    static CinboundQueue& instance();

    void push(InboundRecord record);
    // The front record's command number, 0 when empty (the output stays untouched).
    int pop(InboundRecord& out);
    platform::Event& event() { return event_; }
    platform::Waitable waitable() const { return {event_.fd(), true}; }

private:
    std::mutex mutex_;
    std::deque<InboundRecord> items_;
    platform::Event event_{"InboundCmdQueue"};
};
