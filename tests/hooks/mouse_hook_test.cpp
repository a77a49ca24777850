// The mouse hook on real button events: left and right presses and releases go
// to the encoder queue as 35 with their window-message numbers; nothing else does.
#include <vector>

#include "HookFixture.h"

namespace {

using MouseHook = HookTest;
using codes::mouse::LeftDown;
using codes::mouse::LeftUp;
using codes::mouse::RightDown;
using codes::mouse::RightUp;

TEST_F(MouseHook, LeftAndRightClicksPostDownThenUp) {
    ASSERT_NO_FATAL_FAILURE(startHooks());
    inject->click(1);
    inject->click(3);
    inject->button(1, true);
    inject->button(3, true);
    inject->button(1, false);
    inject->button(3, false);
    settle();
    EXPECT_EQ(encoderGot, (std::vector<Rec>{button(LeftDown), button(LeftUp), button(RightDown),
                                            button(RightUp), button(LeftDown), button(RightDown),
                                            button(LeftUp), button(RightUp)}));
    EXPECT_TRUE(mainGot.empty());
    EXPECT_TRUE(messagesGot.empty());
}

TEST_F(MouseHook, MiddleWheelAndExtraButtonsPostNothing) {
    ASSERT_NO_FATAL_FAILURE(startHooks());
    for (unsigned b : {2u, 4u, 5u, 6u, 7u, 8u, 9u}) inject->click(b);
    settle();
    EXPECT_TRUE(encoderGot.empty()) << ::testing::PrintToString(encoderGot);
    EXPECT_TRUE(mainGot.empty());
}

TEST_F(MouseHook, ClicksGoToTheQueueGivenAtInstall) {
    ASSERT_NO_FATAL_FAILURE(startHooks());
    CcmdQueue laterEncoder("LaterEncoderQueue");
    ASSERT_TRUE(CServerShared::instance().registerQueues(&mainQueue, &laterEncoder));
    inject->click(1);
    settle();
    EXPECT_EQ(encoderGot, (std::vector<Rec>{button(LeftDown), button(LeftUp)}));
    // The marker click of settle() went to the install-time queue as well.
    EXPECT_TRUE(takeAll(laterEncoder).empty());
}

TEST_F(MouseHook, LeftHandedButtonMappingIsFollowed) {
    ASSERT_NO_FATAL_FAILURE(startHooks());
    inject->swapPrimaryButtons();
    // The finger on the physical left button now makes a right click, and the
    // settle marker (physical right) a left one.
    inject->click(1);
    inject->click(3);
    std::vector<Rec> got;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Rec& r : takeAll(encoderQueue)) got.push_back(r);
            return got.size() >= 4;
        },
        10000));
    EXPECT_EQ(got, (std::vector<Rec>{button(RightDown), button(RightUp), button(LeftDown), button(LeftUp)}));
}

}  // namespace
