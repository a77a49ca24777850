// The event sink files each engine message on the queue of the thread that
// handles its channel, and drops channels nobody handles.
#include <gtest/gtest.h>

#include "common/client/CLRMessenger.h"
#include "common/queue/CoutboundQueue.h"
#include "common/queue/msgPairQueue.h"
#include "platform/Text.h"

TEST(Messenger, RoutesEachChannelToItsQueue) {
    struct Case {
        int eType;
        bool toInbound, toOverlay;
    };
    // Channel 0 goes only to the inbound queue, and channels 1 and 2 go only to the overlay queue.
    // 3, -1 and 7 reach neither, so they are dropped, not misfiled.
    const Case cases[] = {{0, true, false}, {1, false, true}, {2, false, true},
                          {3, false, false}, {-1, false, false}, {7, false, false}};
    for (const auto& k : cases) {
        CInboundQueue inbound;
        msgPairQueue overlay;
        CLRMessenger sink(inbound, &overlay);
        // Non-ASCII text checks conversion on both paths: the inbound record holds UTF-16
        // (converted back below), while the overlay pair holds UTF-8 directly.
        EXPECT_EQ(sink.OnNewEngineMessage(k.eType, 24, 6, 7, 8, 9, "Grüße"), 0);

        MessageRecord m;
        ASSERT_EQ(inbound.pop(m), k.toInbound) << k.eType;
        if (k.toInbound) {
            EXPECT_EQ(m.eType, 0);
            EXPECT_EQ(m.code, 24);
            EXPECT_EQ(m.p2, 6);
            EXPECT_EQ(m.p3, 7);
            EXPECT_EQ(m.p4, 8);
            EXPECT_EQ(m.flags, 9);
            EXPECT_EQ(platform::utf16ToUtf8(m.message), "Grüße");
        }
        MsgPair p;
        ASSERT_EQ(overlay.pop(p) != 0, k.toOverlay) << k.eType;
        if (k.toOverlay) {
            // v[0] is 2 for both channel 1 and channel 2, so this slot does not carry the channel
            // number.
            EXPECT_EQ(p.v[0], 2);
            EXPECT_EQ(p.v[1], 24);
            EXPECT_EQ(p.v[5], 9);
            EXPECT_EQ(p.text, "Grüße");
        }
    }
}

TEST(Messenger, OverlayMessagesBeforeTheOverlayQueueExistsAreDropped) {
    CInboundQueue inbound;
    CLRMessenger sink(inbound);
    // No overlay queue is set yet, so this message is dropped, not held. The pops below find only
    // the second one.
    EXPECT_EQ(sink.OnNewEngineMessage(1, 105, 0, 0, 0, 0, ""), 0);
    msgPairQueue overlay;
    sink.setOverlayQueue(&overlay);
    EXPECT_EQ(sink.OnNewEngineMessage(1, 105, 0, 0, 0, 0, ""), 0);
    MsgPair p;
    // pop returns the popped message's code, 105, and 0 once the queue is empty.
    EXPECT_EQ(overlay.pop(p), 105);
    EXPECT_EQ(overlay.pop(p), 0);
}
