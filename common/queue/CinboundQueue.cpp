/*
 * A mutex-guarded FIFO of client commands with one instance per process. push appends and then
 * sets the event after the lock is released.
 */
#include "common/queue/CinboundQueue.h"

CinboundQueue::CinboundQueue() = default;

CinboundQueue& CinboundQueue::instance() {
    static CinboundQueue q;
    return q;
}

void CinboundQueue::push(InboundRecord record) {
    {
        std::lock_guard lk(mutex_);
        items_.push_back(std::move(record));
    }
    event_.set();
}

int CinboundQueue::pop(InboundRecord& out) {
    std::lock_guard lk(mutex_);
    if (items_.empty()) return 0;
    out = std::move(items_.front());
    items_.pop_front();
    // A record whose command is 0 is still taken, but the caller sees the same result as for an
    // empty queue.
    return out.command;
}
