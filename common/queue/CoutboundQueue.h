#pragma once
// Queue of engine messages ("OutboundMsgQueue" in the engine); the client's
// CInboundQueue ("InboundMsgQueue") is the same class under another name.
#include <deque>
#include <mutex>
#include <string>

#include "common/queue/cmdData.h"
#include "platform/Event.h"

class CoutboundQueue {
public:
    explicit CoutboundQueue(std::string name = "OutboundMsgQueue");
    CoutboundQueue(const CoutboundQueue&) = delete;
    CoutboundQueue& operator=(const CoutboundQueue&) = delete;

    // The engine's process-wide queue.
    static CoutboundQueue& instance();

    void post(int eType, int code, int p2 = 0, int p3 = 0, int p4 = 0, int flags = 0);
    void post(MessageRecord record);
    // Same record with a UTF-8 text, converted before it is stored.
    void post(int eType, int code, int p2, int p3, int p4, int flags, const std::string& utf8);
    bool pop(MessageRecord& out);
    platform::Event& event() { return event_; }
    platform::Waitable waitable() const { return {event_.fd(), true}; }

private:
    std::mutex mutex_;
    std::deque<MessageRecord> items_;
    platform::Event event_;
};

// The client's queue of engine messages, filled by its event sink.
class CInboundQueue : public CoutboundQueue {
public:
    CInboundQueue() : CoutboundQueue("InboundMsgQueue") {}
    static CInboundQueue& instance();
};
