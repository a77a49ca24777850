// Every client command in every coarse state: acted on by the state, taken by the
// common handler, or logged as invalid at level 5 and dropped.
#include <map>
#include <set>

#include "ProcessorFixture.h"
#include "common/EngineCodes.h"
#include "engine/core/CaptureGeometry.h"

namespace {

// A detailed state that selects each coarse state.
const std::map<int, int> kDetailedFor = {
    {codes::cstate::Busy, 0},     {codes::cstate::Standby, 3}, {codes::cstate::Recording, 5},
    {codes::cstate::Dubbing, 10}, {codes::cstate::Playing, 9}, {codes::cstate::Editing, 13},
    {codes::cstate::Trimming, 14}};

// The invalid-command text each coarse state uses.
const std::map<int, std::string> kStateText = {
    {0, "Busy"}, {1, "Standby"}, {2, "Recording"}, {3, "Playing"},
    {4, "Playing"}, {5, "Editing"}, {6, "Editing"}};

// What each coarse state acts on itself, written out from the command table.
const std::map<int, std::set<int>> kActedOn = {
    {0, {18, 40}},
    {1, {2, 5, 7, 18, 24, 39, 40, 83, 84, 91, 109}},
    {2, {6, 7, 8, 14, 15, 24, 40, 83, 84}},
    {3, {59, 61, 62, 71, 91, 92, 93}},
    {4, {59, 61, 62, 71, 91, 92, 93}},
    {5, {96}},
    {6, {96}}};

// Commands the common handler takes in every coarse state, so none of them ever gets the
// invalid-command line, whatever kActedOn lists for that state.
const std::set<int> kCommon = {21, 23, 27, 53, 94, 108};

// Every command named in kActedOn or kCommon, plus 1, 42 and 200, which neither table lists and so
// must be logged as invalid in all seven coarse states: 31 commands, 217 cases in all.
const int kAllCommands[] = {2,  5,  6,  7,  8,  14, 15, 18, 21, 23, 24, 27, 39, 40, 53,
                            59, 61, 62, 71, 83, 84, 91, 92, 93, 94, 96, 108, 109, 1, 42, 200};

}  // namespace

TEST_F(ProcessorTest, EveryClientCommandInEveryCoarseStateIsActedOnOrLoggedInvalid) {
    // Each detailed value has to map back to its key; the ASSERT below stops the test at once if
    // the state table and kDetailedFor ever disagree.
    for (auto [coarse, detailed] : kDetailedFor) {
        for (int command : kAllCommands) {
            SCOPED_TRACE("coarse " + std::to_string(coarse) + " command " + std::to_string(command));
            // The state is set again before each command because an earlier command may have moved
            // it.
            state.setDetailedState(detailed);
            ASSERT_EQ(state.coarseState(), coarse);
            // Commands that end the loop, as ClientGone does in a later test, clear the running
            // flag, so it is raised again to keep one case from leaking into the next.
            shared.setRunning(true);
            markLog();
            // Command 21 is posted with the current detailed state as its first argument and every
            // other command with 0.
            post(command, command == 21 ? detailed : 0, 0, 0, 0, "x");
            // Coarse 3 and 4 share the text "Playing", so command 200 in Dubbing (detailed 10,
            // coarse 3) must log "Received invalid command for Playing state: 200".
            const std::string invalid = "Received invalid command for " + kStateText.at(coarse) +
                                        " state: " + std::to_string(command);
            const std::string log = logSinceMark();
            // Either table is enough: 18 in Busy is acted on by the state, 21 in Busy by the
            // common handler, while 2 in Busy is in neither and must be logged.
            const bool taken = kActedOn.at(coarse).count(command) || kCommon.count(command);
            if (taken) {
                // A taken command may log no invalid-command line at all, under any state's text.
                EXPECT_EQ(log.find("Received invalid command"), std::string::npos) << log;
            } else {
                const auto at = log.find(invalid);
                ASSERT_NE(at, std::string::npos) << log;
                // The line's level is its first character: details, level 5.
                const auto lineStart = log.rfind("|| ", at);
                EXPECT_EQ(log[lineStart == std::string::npos ? 0 : lineStart + 3], '5') << log;
                // A dropped command must start no work. The message after << runs only when the
                // check fails, that is when the list is not empty.
                EXPECT_TRUE(workCalls().empty()) << workCalls().front();
            }
            // Both queues of results are emptied so the next case sees only its own calls and
            // messages.
            workCalls().clear();
            drainOutbound();
        }
    }
}

TEST_F(ProcessorTest, ExitEndsTheEngineInStandbyAndBusyButNotWhileRecording) {
    // Detailed 5 is Recording, where Exit leaves the engine running.
    state.setDetailedState(5);
    post(codes::cmd::Exit);
    EXPECT_TRUE(shared.running());

    // Detailed 0 is Busy, where Exit clears the running flag.
    state.setDetailedState(0);
    post(codes::cmd::Exit);
    EXPECT_FALSE(shared.running());

    shared.setRunning(true);
    // Pushing straight onto the inbound queue and draining once puts both commands into the same
    // drain.
    state.setDetailedState(3);
    // Draining goes on after the flag is cleared: the state change behind it still lands.
    inbound.push({codes::cmd::Exit, 0, 0, 0, 0, {}});
    inbound.push({codes::cmd::SetDetailedState, 4, 0, 0, 0, {}});
    processor->drainInbound();
    EXPECT_FALSE(shared.running());
    EXPECT_EQ(state.detailedState(), 4);
}

// A command numbered 0 or below stops the current drain without a log line, and the commands
// behind it wait in the queue.
TEST_F(ProcessorTest, ACommandNumberedZeroOrBelowEndsTheDrainSilently) {
    markLog();
    inbound.push({0, 0, 0, 0, 0, {}});
    inbound.push({codes::cmd::SetDetailedState, 9, 0, 0, 0, {}});
    processor->drainInbound();
    // The state is still the fixture's starting 3 because the drain stopped before
    // SetDetailedState 9.
    EXPECT_EQ(state.detailedState(), 3);
    EXPECT_EQ(logSinceMark().find("invalid"), std::string::npos);
    processor->drainInbound();  // the next wake-up takes the rest
    EXPECT_EQ(state.detailedState(), 9);

    // A negative number acts like 0, so the state stays 9 instead of going to 3.
    inbound.push({-4, 0, 0, 0, 0, {}});
    inbound.push({codes::cmd::SetDetailedState, 3, 0, 0, 0, {}});
    processor->drainInbound();
    EXPECT_EQ(state.detailedState(), 9);
}

TEST_F(ProcessorTest, RecordingCommandsReachTheSessionWithTheirLogLines) {
    // With first argument 1 the session records a paused start, and PauseRecording in Standby
    // still reaches it.
    post(codes::cmd::StartRecording, 1);
    post(codes::cmd::PauseRecording);  // Standby: pauses the just-started session
    EXPECT_EQ(workCalls(), (std::vector<std::string>{"StartCapture(paused)", "PauseCapture"}));
    workCalls().clear();

    state.setDetailedState(5);
    markLog();
    // In Recording, pause, resume and stop each reach the session; ZoomEcho starts no work, since
    // only three calls are expected.
    post(codes::cmd::PauseRecording);
    post(codes::cmd::ResumeRecording);
    post(codes::cmd::ZoomEcho);
    post(codes::cmd::StopRecording);
    EXPECT_EQ(workCalls(),
              (std::vector<std::string>{"PauseCapture", "ResumeCapture", "StopCapture"}));
    // Each of the three actions also writes its own log line.
    const std::string log = logSinceMark();
    for (const char* line : {"RaveloServer: Pausing recording", "RaveloServer: Resuming recording",
                             "RaveloServer: Stopping recording"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(ProcessorTest, ZoomEchoesAreSilentWhileRecordingButInvalidInStandby) {
    markLog();
    // Command 15 is acted on only by coarse 2 (Recording), so in Standby it is logged as invalid.
    post(codes::cmd::ZoomLockEcho);
    EXPECT_NE(logSinceMark().find("Received invalid command for Standby state: 15"),
              std::string::npos);
    state.setDetailedState(5);
    markLog();
    post(codes::cmd::ZoomLockEcho);
    EXPECT_EQ(logSinceMark().find("invalid"), std::string::npos);
}

TEST_F(ProcessorTest, UploadCommandsSetTheCancelFlagAndReportAFailedStart) {
    post(codes::cmd::CancelUpload);
    EXPECT_TRUE(shared.uploadCancel());
    // Setting uploadStarts to false makes the upload start fail, so the processor logs the error.
    jobs.uploadStarts = false;
    markLog();
    post(codes::cmd::Upload, 0, 0, 0, 0, "/tmp/UP1.xml");
    // Upload clears the cancel flag and passes its text as the file name, even when the start then
    // fails.
    EXPECT_FALSE(shared.uploadCancel());
    EXPECT_EQ(workCalls(), (std::vector<std::string>{"startUpload:/tmp/UP1.xml"}));
    EXPECT_NE(logSinceMark().find("Unexpected error starting http upload thread"),
              std::string::npos);

    post(codes::cmd::CancelUpload);
    // LogOn clears the cancel flag as well and hands on its text.
    post(codes::cmd::LogOn, 0, 0, 0, 0, "request");
    EXPECT_FALSE(shared.uploadCancel());
    EXPECT_EQ(workCalls().back(), "logOn:request");
}

TEST_F(ProcessorTest, GeometryFlagsAndJobsTakeTheirArguments) {
    // SetRecordingSize takes the height first: 480, 640 gives width 640 and height 480.
    // SetCaptureRect takes left, top, width and height in that order.
    post(codes::cmd::SetRecordingSize, 480, 640);
    post(codes::cmd::SetCaptureRect, 10, 20, 300, 200);
    auto size = CaptureGeometry::instance().size();
    auto rect = CaptureGeometry::instance().region();
    EXPECT_EQ(size.width, 640);
    EXPECT_EQ(size.height, 480);
    EXPECT_EQ(rect.left, 10);
    EXPECT_EQ(rect.top, 20);
    EXPECT_EQ(rect.width, 300);
    EXPECT_EQ(rect.height, 200);

    // The first argument is the flag index and any nonzero second argument sets it: 5 sets flag 2,
    // 0 clears it.
    post(codes::cmd::SetFlag, 2, 5);
    EXPECT_TRUE(state.flag(2));
    post(codes::cmd::SetFlag, 2, 0);
    EXPECT_FALSE(state.flag(2));

    post(codes::cmd::TestMicrophone, 1, 3000, 80);
    // Trim is accepted in both Editing (13) and Trimming (14) and passes start, end and path.
    state.setDetailedState(13);
    post(codes::cmd::Trim, 1500, 4000, 0, 0, "/rec.flv");
    state.setDetailedState(14);
    post(codes::cmd::Trim, 0, 10, 0, 0, "/b.flv");
    EXPECT_EQ(workCalls(), (std::vector<std::string>{"testMicrophone:1,3000,80",
                                                    "startTrim:1500,4000,/rec.flv",
                                                    "startTrim:0,10,/b.flv"}));
}

TEST_F(ProcessorTest, ClientGoneLogsAndEndsTheLoopInAnyState) {
    // Detailed 5 is Recording, where ClientGone still logs the lost contact and ends the loop.
    state.setDetailedState(5);
    markLog();
    post(codes::cmd::ClientGone);
    EXPECT_FALSE(shared.running());
    EXPECT_NE(logSinceMark().find("Lost contact with the client"), std::string::npos);
}

TEST_F(ProcessorTest, ClientLogLinesGoToTheLogUnderTheClientsThread) {
    // The first argument 4242 is the client's thread, shown as 0x1092. The expected line has no
    // leading "2 ", so that prefix is stripped from the text.
    post(codes::cmd::LogLine, 4242, 0, 0, 0, "2 CMainFrame::OnRecorder - recorder starting");
    const std::string log = CLogger::instance().recentLines();
    EXPECT_NE(log.find("[0x1092] CMainFrame::OnRecorder - recorder starting"), std::string::npos)
        << log;
}
