#pragma once
// The recorder's overlay queue ("OverlayThreadCommandEvent"): six integers and a
// UTF-8 text per record, woken by its event or by a notifier in message mode.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/Event.h"

struct MsgPair {
    std::int32_t v[6] = {0, 0, 0, 0, 0, 0};  // v[1] is the code
    std::string text;
};

class msgPairQueue {
public:
    using Notifier = std::function<int()>;
    explicit msgPairQueue(std::string name = "OverlayThreadCommandEvent", int mode = 0,
                          Notifier notifier = {});

    void push(const MsgPair& record);
    void push(int a, int code, int p2, int p3, int p4, int flags, const std::u16string& text);
    // The code of the record taken, 0 when empty.
    int pop(MsgPair& out);
    platform::Event& event() { return event_; }

private:
    std::mutex mutex_;
    std::deque<MsgPair> items_;
    int mode_;
    Notifier notifier_;
    platform::Event event_;
};
