/*
 * A FIFO of MsgPair records guarded by a mutex. Pushes append, then wake the consumer outside the
 * lock: mode 0 sets the event, and any other mode calls the notifier. pop returns the code of the
 * record it took.
 */
#include "common/queue/msgPairQueue.h"

#include "platform/Text.h"

msgPairQueue::msgPairQueue(std::string name, int mode, Notifier notifier)
    : mode_(mode), notifier_(std::move(notifier)), event_(std::move(name)) {}

void msgPairQueue::push(const MsgPair& record) {
    {
        std::lock_guard lk(mutex_);
        items_.push_back(record);
    }
    // The notifier's result is ignored, and with no notifier nothing is woken.
    if (mode_ == 0)
        event_.set();
    else if (notifier_)
        notifier_();
}

void msgPairQueue::push(int a, int code, int p2, int p3, int p4, int flags,
                        const std::u16string& text) {
    // The six integers fill v in argument order, so code lands in v[1]; the text is converted to
    // UTF-8.
    push(MsgPair{{a, code, p2, p3, p4, flags}, platform::utf16ToUtf8(text)});
}

int msgPairQueue::pop(MsgPair& out) {
    std::lock_guard lk(mutex_);
    if (items_.empty()) return 0;
    out = std::move(items_.front());
    items_.pop_front();
    // A record whose code is 0 is still taken, but the result is the same 0 as for an empty queue.
    return out.v[1];
}
