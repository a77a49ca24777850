#pragma once
// The client's event sink: turns each engine message into a record on the
// queue of the thread that handles it. It only pushes onto thread-safe queues,
// so it never holds up the connection's reader for long.
#include <atomic>
#include <cstdint>
#include <string>

class CInboundQueue;
class msgPairQueue;

// What the engine calls for every message (its event interface).
class IEngineEvents {
public:
    virtual ~IEngineEvents() = default;
    virtual std::int32_t OnNewEngineMessage(std::int32_t eType, std::int32_t p1, std::int32_t p2,
                                            std::int32_t p3, std::int32_t p4, std::int32_t flags,
                                            const std::string& message) = 0;
};

class CLRMessenger : public IEngineEvents {
public:
    // overlay may be null until the overlay thread exists; messages for it are
    // dropped meanwhile.
    explicit CLRMessenger(CInboundQueue& inbound, msgPairQueue* overlay = nullptr);

    void setOverlayQueue(msgPairQueue* overlay) { overlay_.store(overlay); }

    // eType 0 → the inbound queue as (0, P1..P4, flags, message); 1 and 2 → the
    // overlay queue as (2, P1..P4, flags, message); anything else is dropped.
    // Always S_OK.
    std::int32_t OnNewEngineMessage(std::int32_t eType, std::int32_t p1, std::int32_t p2,
                                    std::int32_t p3, std::int32_t p4, std::int32_t flags,
                                    const std::string& message) override;

private:
    CInboundQueue& inbound_;
    std::atomic<msgPairQueue*> overlay_;
};
