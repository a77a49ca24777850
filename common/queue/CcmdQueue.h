#pragma once
// Queue of internal commands woken by its own auto-reset event (event mode) or by
// a notification callback (message mode: the UI posts itself an event).
#include <functional>
#include <string>

#include "common/queue/CmessageQueue.h"
#include "common/queue/cmdData.h"
#include "platform/Event.h"

class CcmdQueue : public CmessageQueue<cmdData> {
public:
    enum Mode { EventMode = 0, MessageMode = 1 };
    // Returns 0 on success or an error number, like the push it backs.
    using Notifier = std::function<int()>;

    explicit CcmdQueue(std::string name, int mode = EventMode, Notifier notifier = {});
    ~CcmdQueue() override;

    // Appends, then wakes the consumer; returns 0 or the notifier's error.
    int push(const cmdData& item) override;
    int push(int origin, int command, int p1 = 0, int p2 = 0, std::u16string text = {});

    const std::string& name() const { return name_; }
    // Event mode only: what the consumer waits on.
    platform::Event& event() { return event_; }
    platform::Waitable waitable() const { return {event_.fd(), true}; }

private:
    std::string name_;
    int mode_;
    Notifier notifier_;
    platform::Event event_;
};
