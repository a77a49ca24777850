/*
 * A mutex-guarded FIFO of message records, woken by a named event. Every post overload builds a
 * MessageRecord and hands it to post(MessageRecord), which appends under the lock and then sets
 * the event. pop takes the front record, or returns false when the queue is empty. The engine and
 * the client each get a function-local static instance under their own event name.
 */
#include "common/queue/CoutboundQueue.h"

#include "platform/Text.h"

CoutboundQueue::CoutboundQueue(std::string name) : event_(std::move(name)) {}

CoutboundQueue& CoutboundQueue::instance() {
    static CoutboundQueue q;
    return q;
}

// Same storage and behaviour as the engine's queue; only the event is named "InboundMsgQueue".
CInboundQueue& CInboundQueue::instance() {
    static CInboundQueue q;
    return q;
}

void CoutboundQueue::post(int eType, int code, int p2, int p3, int p4, int flags) {
    // The record carries an empty message.
    post(MessageRecord{eType, code, p2, p3, p4, flags, {}});
}

void CoutboundQueue::post(int eType, int code, int p2, int p3, int p4, int flags,
                          const std::string& utf8) {
    post(MessageRecord{eType, code, p2, p3, p4, flags, platform::utf8ToUtf16(utf8)});
}

void CoutboundQueue::post(MessageRecord record) {
    {
        std::lock_guard lk(mutex_);
        items_.push_back(std::move(record));
    }
    // Set after the lock is released so the woken consumer never waits on it.
    event_.set();
}

bool CoutboundQueue::pop(MessageRecord& out) {
    std::lock_guard lk(mutex_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
}
