// The voice-over flow (once-per-session start, replay map, merge), the update
// timer's schedule and the idle heartbeat of the running loop.
#include <filesystem>
#include <fstream>
#include <thread>

#include "ProcessorFixture.h"
#include "common/EngineCodes.h"

TEST_F(ProcessorTest, VoiceOverStartsOncePerSessionAndTheMapFollowsTheReplay) {
    state.setDetailedState(9);
    post(codes::cmd::ClearReplayMap);
    post(codes::cmd::ReplayPausedResumed, 0);  // before any voice-over: time 0
    post(codes::cmd::StartVoiceOver);
    post(codes::cmd::StartVoiceOver);  // already started: no second recorder
    // Fractions of a second reach the merge as they are.
    RecordingSession::voiceOverTime = 4.25;
    post(codes::cmd::ReplayPausedResumed, 1);
    RecordingSession::voiceOverTime = 9.5;
    post(codes::cmd::ReplayPausedResumed, 0);
    RecordingSession::voiceOverTime = 11.75;
    post(codes::cmd::MergeVoiceOver, 0, 0, 0, 0, "/rec.flv");
    RecordingSession::voiceOverTime = 0;
    EXPECT_EQ(workCalls(), (std::vector<std::string>{"StartVoiceOver", "StopVoiceOver",
                                                    "merge:/rec.flv (0,0) (4.25,1) (9.5,0) (11.75,1)"}));
    // The merge re-armed the start.
    workCalls().clear();
    post(codes::cmd::StartVoiceOver);
    post(codes::cmd::StopVoiceOver);
    post(codes::cmd::StartVoiceOver);
    EXPECT_EQ(workCalls(),
              (std::vector<std::string>{"StartVoiceOver", "StopVoiceOver", "StartVoiceOver"}));
}

TEST_F(ProcessorTest, AFailedMergeIsLogged) {
    state.setDetailedState(10);
    jobs.mergeSucceeds = false;
    markLog();
    post(codes::cmd::MergeVoiceOver, 0, 0, 0, 0, "/rec.flv");
    EXPECT_NE(logSinceMark().find("merge_flv_files_with_map failed."), std::string::npos);
    // An empty map gets no closing entry.
    EXPECT_EQ(workCalls().back(), "merge:/rec.flv");
}

TEST_F(ProcessorTest, UpdateTimerFirstAfterTenMinutesThenDailyInStandbyElseEveryMinute) {
    EXPECT_EQ(processor->lastArmedMs(), 600000);
    processor->onUpdateTimer();
    EXPECT_EQ(processor->lastArmedMs(), 86400000);
    cmdData c;
    ASSERT_TRUE(processor->mainQueue().pop(c));
    EXPECT_EQ(c.origin, 2);
    EXPECT_EQ(c.command, 1);

    state.setDetailedState(5);
    processor->onUpdateTimer();
    EXPECT_EQ(processor->lastArmedMs(), 60000);
    EXPECT_FALSE(processor->mainQueue().pop(c));
}

TEST_F(ProcessorTest, TheLoopSendsHeartbeatsWhenIdleAndEndsOnExit) {
    std::thread loop([this] { processor->run(); });
    // idleMs is 200 in the fixture: two heartbeats arrive well within a second.
    int beats = 0;
    for (int i = 0; i < 40 && beats < 2; ++i) {
        if (outbound.event().wait(100)) {
            MessageRecord m;
            while (outbound.pop(m))
                if (m.code == codes::msg::Heartbeat && m.eType == 1) ++beats;
        }
    }
    EXPECT_GE(beats, 2);
    // Commands posted from another thread wake the loop; Exit ends it.
    inbound.push({codes::cmd::SetDetailedState, 4, 0, 0, 0, {}});
    inbound.push({codes::cmd::Exit, 0, 0, 0, 0, {}});
    loop.join();
    EXPECT_EQ(state.detailedState(), 4);
    EXPECT_FALSE(shared.running());
}

TEST_F(ProcessorTest, InitialStateFollowsACapturedRecording) {
    EXPECT_EQ(state.detailedState(), 3);  // no work file at load time: Ready

    // A work file left from the last run: the engine starts in Recording Captured.
    const std::string work = config.workFilePath();
    std::filesystem::create_directories(std::filesystem::path(work).parent_path());
    { std::ofstream(work) << "recording"; }
    config.load();
    CStateMgr fresh;
    Deps d;
    d.config = &config;
    d.state = &fresh;
    d.outbound = &outbound;
    d.inbound = &inbound;
    d.shared = &shared;
    d.jobs = &jobs;
    CCommandProcessor second(d);
    ASSERT_TRUE(second.initialize());
    EXPECT_EQ(fresh.detailedState(), 4);
    EXPECT_EQ(fresh.coarseState(), codes::cstate::Standby);
}
