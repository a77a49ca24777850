// Internal commands on the main queue: consumed, logged and relayed to the client,
// or dropped silently while trimming; hot keys; the cursor-shown flag.
#include "ProcessorFixture.h"
#include "common/EngineCodes.h"

// Internal command 77 is consumed by no state except Trimming: each other state logs it with its
// own name and relays it to the client unchanged on channel 0.
TEST_F(ProcessorTest, UnconsumedInternalCommandsAreLoggedAndRelayedPerState) {
    struct Case { int detailed; const char* name; };
    // Dubbing logs under its own name here, while the invalid-command text uses "Playing" for the
    // same coarse state.
    const Case cases[] = {{0, "Busy"}, {3, "Standby"}, {5, "Recording"}, {10, "Dubbing"},
                          {9, "Playing"}, {13, "Editing"}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        state.setDetailedState(c.detailed);
        markLog();
        internal(77, 11, 22, u"hello");
        EXPECT_NE(logSinceMark().find(std::string(
                                      "Received internal command (") + c.name + "): 77"),
                  std::string::npos);
        // Exactly one record is relayed: the code and both arguments are copied, P4 and flags are
        // zero, and the text is passed through as it was.
        auto out = drainOutbound();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].eType, 0);
        EXPECT_EQ(out[0].code, 77);
        EXPECT_EQ(out[0].p2, 11);
        EXPECT_EQ(out[0].p3, 22);
        EXPECT_EQ(out[0].p4, 0);
        EXPECT_EQ(out[0].flags, 0);
        EXPECT_EQ(out[0].message, u"hello");
    }
}

TEST_F(ProcessorTest, TrimmingDropsInternalCommandsWithoutALine) {
    state.setDetailedState(14);
    markLog();
    // The codes include 18, which ends the engine in Standby, and 45, the hot-key code, yet
    // Trimming drops both with no log line, relay or effect.
    for (int c : {1, 18, 31, 45, 47, 77}) internal(c, 120, 0);
    EXPECT_EQ(logSinceMark().find("Received internal command"), std::string::npos);
    EXPECT_TRUE(drainOutbound().empty());
    // Still running: the dropped 18 did not end the loop.
    EXPECT_TRUE(shared.running());
    EXPECT_TRUE(workCalls().empty());
}

TEST_F(ProcessorTest, StandbyConsumesUpdateExitAndCursorCommands) {
    // In Standby the cursor commands are consumed without any relay, and the update download
    // starts a single job.
    internal(codes::icmd::CursorMoved);
    internal(codes::icmd::CursorHidden);
    internal(codes::icmd::StartUpdateDownload);
    EXPECT_EQ(workCalls(), (std::vector<std::string>{"startUpdateDownload"}));
    EXPECT_TRUE(drainOutbound().empty());
    // Internal 18 ends the loop in Standby.
    internal(18);
    EXPECT_FALSE(shared.running());
    // A hot key outside a recording is just another unconsumed command.
    shared.setRunning(true);
    // Outside a recording the hot key is relayed with its own code, 45.
    internal(codes::icmd::HotKey, 120, 0);
    auto out = drainOutbound();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, 45);
}

TEST_F(ProcessorTest, HotKeysWhileRecordingSendTheirMessages) {
    config.zoomKey = 120;         // F9
    config.pauseKey = 121;        // F10
    config.zoomLockKey = 376;     // Shift+F9
    config.annotationKey = 379;   // Shift+F12
    struct Case { int detailed; bool annotating; int vk; int mods; int expect; };
    // Shift adds 256 to the key code (376 is 120 plus 256), so modifier 1 selects the Shift
    // bindings. F9 gives 14 and Shift+F9 gives 15. F10 gives 7 in detailed 5 but 8 in detailed 8.
    // Modifier 2 or an unbound key sends nothing. While annotating, Shift+F12 gives 50 instead of
    // 49 and the zoom and pause keys are ignored.
    const Case cases[] = {
        {5, false, 120, 0, 14}, {5, false, 120, 1, 15}, {5, false, 121, 0, 7},
        {8, false, 121, 0, 8},  {5, false, 123, 1, 49}, {5, false, 123, 0, 0},
        {5, false, 120, 2, 0},  {5, true, 123, 1, 50},  {5, true, 120, 0, 0},
        {5, true, 121, 0, 0}};
    for (auto c : cases) {
        SCOPED_TRACE("vk " + std::to_string(c.vk) + " mods " + std::to_string(c.mods));
        state.setDetailedState(c.detailed);
        state.setFlag(0, c.annotating);
        internal(codes::icmd::HotKey, c.vk, c.mods);
        auto out = drainOutbound();
        if (c.expect == 0) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].eType, 0);
            EXPECT_EQ(out[0].code, c.expect);
            EXPECT_EQ(out[0].p2, 0);
        }
    }
}

TEST_F(ProcessorTest, ACursorHiddenWhileTypingIsShownAgainWhenItMoves) {
    state.setDetailedState(5);
    // With recordCursorWhileTyping false, a cursor hidden by typing is restored by the next move.
    config.recordCursorWhileTyping = false;
    internal(codes::icmd::CursorMoved);  // shown already: nothing to do
    EXPECT_TRUE(workCalls().empty());
    internal(codes::icmd::CursorHidden);
    EXPECT_FALSE(processor->cursorShown());
    internal(codes::icmd::CursorMoved);
    EXPECT_EQ(workCalls(), (std::vector<std::string>{"RestoreCursor"}));
    EXPECT_TRUE(processor->cursorShown());

    config.recordCursorWhileTyping = true;
    // With recordCursorWhileTyping true, hide-then-move adds no second RestoreCursor.
    internal(codes::icmd::CursorHidden);
    internal(codes::icmd::CursorMoved);
    EXPECT_EQ(workCalls().size(), 1u);

    // The stop echo shows it again too.
    post(codes::cmd::StatusEcho, 6);
    EXPECT_TRUE(processor->cursorShown());
}

TEST_F(ProcessorTest, MouseCommandsOnTheMainQueueAreAnError) {
    state.setDetailedState(5);
    markLog();
    // 513 is passed as the mouse button; a mouse command on the main queue is logged as an error
    // and not relayed.
    internal(codes::icmd::MouseButton, 513, 0);
    EXPECT_NE(logSinceMark().find("Recieved mouse command in main cmd queue"), std::string::npos);
    EXPECT_TRUE(drainOutbound().empty());
}
