// The state manager, the status echo and the coarse-state table.
#include "ProcessorFixture.h"
#include "common/EngineCodes.h"

TEST(StateMgr, DetailedStatesSelectTheirCoarseStates) {
    struct Case { int detailed; int coarse; };
    // From Standby (1): unnamed states keep whatever coarse state was there.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 1}, {7, 1},
                          {8, 2}, {9, 4}, {10, 3}, {11, 2}, {12, 1}, {13, 5}, {14, 6},
                          {15, 2}, {16, 1}, {99, 1}};
    // Each case uses a new manager, so an unnamed value falls back on the starting coarse state,
    // Standby.
    for (auto c : cases) {
        CStateMgr s;
        s.setDetailedState(c.detailed);
        EXPECT_EQ(s.coarseState(), c.coarse) << "detailed " << c.detailed;
        EXPECT_EQ(s.detailedState(), c.detailed);
    }
    CStateMgr s;
    // Detailed 9 selects Playing (coarse 4); the unnamed values 12 and 17 after it keep Playing.
    s.setDetailedState(9);
    s.setDetailedState(12);  // unnamed: stays Playing
    EXPECT_EQ(s.coarseState(), codes::cstate::Playing);
    s.setDetailedState(17);
    EXPECT_EQ(s.coarseState(), codes::cstate::Playing);
}

TEST(StateMgr, PreviousStateSkipsBusyAndRepeats) {
    // A new manager's previous state is 3, and setting 5 leaves that 3 as the previous state.
    CStateMgr s;
    s.setDetailedState(5);
    EXPECT_EQ(s.previousDetailedState(), 3);
    s.setDetailedState(5);  // same state: previous untouched
    EXPECT_EQ(s.previousDetailedState(), 3);
    s.setDetailedState(0);
    EXPECT_EQ(s.previousDetailedState(), 5);
    s.setDetailedState(8);  // leaving Busy does not make Busy the previous state
    EXPECT_EQ(s.previousDetailedState(), 5);
}

TEST(StateMgr, MissingFlagsReadFalse) {
    // A flag that was never set reads false, and clearing it reads false again.
    CStateMgr s;
    EXPECT_FALSE(s.flag(7));
    s.setFlag(7, true);
    EXPECT_TRUE(s.flag(7));
    s.setFlag(7, false);
    EXPECT_FALSE(s.flag(7));
}

TEST_F(ProcessorTest, StatusEchoFollowsTheStatusTable) {
    struct Case { int from; int status; int detailed; bool zoomed; bool locked; };
    // From Standby, status 2 gives detailed 2, 4 and 5 give 5, and 15 gives 10. From Recording, 7
    // gives 2, 6 gives 3 and 8 gives 8. 10 sets flag 1 and 11 sets flags 1 and 2. Statuses 0, 1,
    // 3, 14, 16 and 99 leave the state alone.
    const Case cases[] = {
        {3, 2, 2, false, false},  {5, 7, 2, false, false}, {3, 4, 5, false, false},
        {3, 5, 5, false, false},  {5, 6, 3, false, false}, {5, 8, 8, false, false},
        {5, 10, 5, true, false},  {5, 11, 5, true, true},  {5, 12, 5, false, false},
        {3, 15, 10, false, false}, {3, 0, 3, false, false}, {5, 1, 5, false, false},
        {5, 3, 5, false, false},  {5, 14, 5, false, false}, {3, 16, 3, false, false},
        {3, 99, 3, false, false}};
    for (auto c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        state.setDetailedState(c.from);
        state.setFlag(1, false);
        state.setFlag(2, false);
        // Only status 12 starts with both flags set, so the test can see it clear them.
        if (c.status == 12) {
            state.setFlag(1, true);
            state.setFlag(2, true);
        }
        post(codes::cmd::StatusEcho, c.status);
        EXPECT_EQ(state.detailedState(), c.detailed);
        EXPECT_EQ(state.flag(1), c.zoomed);
        EXPECT_EQ(state.flag(2), c.locked);
    }
}

TEST_F(ProcessorTest, TheNormalRecordingCycleRunsOnEchoes) {
    // StartRecording alone does not change the state; only the status echoes move it: 5 Recording,
    // 8 to 8, 4 back to 5, and 6 to Standby.
    post(codes::cmd::StartRecording);
    EXPECT_EQ(state.coarseState(), codes::cstate::Standby);  // not before the echo
    post(codes::cmd::StatusEcho, 5);
    EXPECT_EQ(state.coarseState(), codes::cstate::Recording);
    post(codes::cmd::StatusEcho, 8);
    EXPECT_EQ(state.detailedState(), 8);
    post(codes::cmd::StatusEcho, 4);
    EXPECT_EQ(state.detailedState(), 5);
    post(codes::cmd::StatusEcho, 6);
    EXPECT_EQ(state.detailedState(), 3);
    EXPECT_EQ(state.coarseState(), codes::cstate::Standby);
}
