/*
 * Routes each engine message by its type to the inbound queue or the overlay queue, swallowing any
 * error so the engine always gets success.
 */
#include "common/client/CLRMessenger.h"

#include "common/queue/CoutboundQueue.h"
#include "common/queue/msgPairQueue.h"

CLRMessenger::CLRMessenger(CInboundQueue& inbound, msgPairQueue* overlay)
    : inbound_(inbound), overlay_(overlay) {}

std::int32_t CLRMessenger::OnNewEngineMessage(std::int32_t eType, std::int32_t p1, std::int32_t p2,
                                              std::int32_t p3, std::int32_t p4, std::int32_t flags,
                                              const std::string& message) {
    try {
        if (eType == 0) {
            inbound_.post(0, p1, p2, p3, p4, flags, message);
        } else if (eType == 1 || eType == 2) {
            // The overlay pointer is loaded once, so a concurrent setOverlayQueue cannot change it
            // between the null check and the push.
            if (msgPairQueue* q = overlay_.load()) q->push(MsgPair{{2, p1, p2, p3, p4, flags}, message});
        }
    } catch (...) {
        // The engine must never see a failure for a message the client could not file.
    }
    return 0;
}
