/*
 * Adds a wake-up to the base FIFO. Each push appends, then sets the queue's event in event mode or
 * calls the notifier in message mode, and the destructor discards what remains.
 */
#include "common/queue/CcmdQueue.h"

CcmdQueue::CcmdQueue(std::string name, int mode, Notifier notifier)
    : name_(std::move(name)), mode_(mode), notifier_(std::move(notifier)), event_(name_) {}

CcmdQueue::~CcmdQueue() {
    // Records still queued are discarded unread.
    while (discard()) {}
}

int CcmdQueue::push(const cmdData& item) {
    CmessageQueue<cmdData>::push(item);
    // Event mode always returns 0; message mode without a notifier returns 0 as well.
    if (mode_ == EventMode) {
        event_.set();
        return 0;
    }
    return notifier_ ? notifier_() : 0;
}

int CcmdQueue::push(int origin, int command, int p1, int p2, std::u16string text) {
    return push(cmdData{origin, command, p1, p2, std::move(text)});
}
