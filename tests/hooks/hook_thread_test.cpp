// The hook thread's life: start, close request, failed install, a lost X server,
// and the recording session's rule for disableHotKeys.
#include <unistd.h>

#include <string>
#include <vector>

#include "HookFixture.h"

namespace {

using HookThread = HookTest;

// The position of each text in the lines, in the order given; -1 if absent.
std::vector<long> positions(const std::string& lines, const std::vector<std::string>& texts) {
    // There is one entry per text, in input order, so index i matches texts[i]; find gives the
    // first occurrence.
    std::vector<long> at;
    for (const auto& t : texts) {
        auto p = lines.find(t);
        at.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
    }
    return at;
}

TEST_F(HookThread, OneCloseRequestEndsAnIdleThreadAndUnhooksBoth) {
    LogWindow log;
    CHookThread fresh(config, targets());
    // Before Start, the thread id is 0 and Started is false.
    EXPECT_EQ(fresh.ThreadId(), 0u);
    EXPECT_FALSE(fresh.Started());

    ASSERT_NO_FATAL_FAILURE(startHooks());
    EXPECT_TRUE(hooks->Started());
    EXPECT_TRUE(hooks->Running());
    EXPECT_TRUE(hooks->Keyboard().Installed());
    EXPECT_NE(hooks->ThreadId(), 0u);
    // The hooks run on a thread of their own, not on the test's thread.
    EXPECT_NE(hooks->ThreadId(), static_cast<unsigned long>(::gettid()));

    // A single PostClose must end the thread and remove both hooks; Stop still returns true
    // afterwards.
    hooks->PostClose();
    ASSERT_TRUE(waitUntil([&] { return hooks->Exited(); }, 10000)) << "a single close request must end it";
    EXPECT_FALSE(hooks->Running());
    EXPECT_FALSE(hooks->Keyboard().Installed());
    EXPECT_FALSE(hooks->Mouse().Installed());
    EXPECT_TRUE(hooks->Stop());

    const auto at = positions(log.lines(), {"Keyboard hooked.", "Mouse hooked.", "Uninstalling keyboard hook.",
                                  "Uninstalling mouse hook.", "Exiting from keyboard/mouse hook thread"});
    // Absence shows as -1, so the GE check reports a missing line before the order check compares
    // positions.
    for (size_t i = 0; i < at.size(); ++i) {
        ASSERT_GE(at[i], 0) << "log line " << i << " missing:\n" << log.lines();
        if (i) {
            EXPECT_GT(at[i], at[i - 1]) << "log line " << i << " out of order";
        }
    }
}

TEST_F(HookThread, EachRecordingGetsAWorkingHookThread) {
    // Three start, stop and destroy cycles on one fixture show that each new CHookThread works
    // after the last one was destroyed.
    for (int recording = 0; recording < 3; ++recording) {
        SCOPED_TRACE(recording);
        ASSERT_NO_FATAL_FAILURE(startHooks());
        inject->tap(XK_F9);
        inject->click(1);
        settle();
        // F9 (120 in the config defaults) reaches the main queue as a hot key with no modifiers;
        // the encoder gets a key release and the left button's down and up.
        EXPECT_EQ(mainGot, std::vector<Rec>{hotKey(120, 0)});
        EXPECT_EQ(encoderGot, (std::vector<Rec>{typing(), button(codes::mouse::LeftDown),
                                                button(codes::mouse::LeftUp)}));
        clearGot();
        EXPECT_TRUE(hooks->Stop());
        hooks.reset();
        // Nothing listens any more.
        inject->tap(XK_F9);
        inject->click(1);
        EXPECT_TRUE(takeAll(encoderQueue).empty());
        EXPECT_TRUE(takeAll(mainQueue).empty());
    }
}

TEST_F(HookThread, CloseRequestedBeforeTheBodyRunsStillEndsIt) {
    hooks = std::make_unique<CHookThread>(config, targets());
    // The close request is posted before Start, and must still end the thread once its body runs.
    hooks->PostClose();
    ASSERT_TRUE(hooks->Start());
    EXPECT_FALSE(hooks->Start()) << "one thread per object";
    EXPECT_TRUE(waitUntil([&] { return hooks->Exited(); }, 10000));
}

TEST_F(HookThread, DeletingARunningThreadStopsIt) {
    ASSERT_NO_FATAL_FAILURE(startHooks());
    // Destroying a running thread must stop it; afterwards F9 reaches no queue.
    hooks.reset();  // must neither hang nor leave a thread using freed hooks
    inject->tap(XK_F9);
    EXPECT_TRUE(takeAll(mainQueue).empty());
}

TEST_F(HookThread, LostXServerLeavesTheEngineRunningAndTheThreadStoppable) {
    LogWindow log;
    // A second server, separate from the fixture's, that the test kills while the hooks sit on it.
    PrivateXServer doomed;
    ASSERT_TRUE(doomed.ok());
    hooks = std::make_unique<CHookThread>(config, targets(), doomed.display());
    ASSERT_TRUE(hooks->Start());
    ASSERT_TRUE(waitUntil([&] { return hooks->Mouse().Installed(); }, 10000))
        << CLogger::instance().recentLines();
    doomed.stop();
    ASSERT_TRUE(waitUntil(
        [&] { return log.lines().find("lost the X connection") != std::string::npos; }, 10000))
        << log.lines();
    // After losing X, the thread logs this and keeps waiting; Stop then ends it.
    EXPECT_FALSE(hooks->Exited()) << "the thread waits for the session's close request";
    EXPECT_TRUE(hooks->Stop());
}

TEST_F(HookThread, DisabledHotKeysMeanNoHookThread) {
    // StartForRecording returns null when disableHotKeys is set, and a started thread otherwise.
    config.disableHotKeys = true;
    EXPECT_EQ(CHookThread::StartForRecording(config, targets()), nullptr);

    config.disableHotKeys = false;
    hooks = CHookThread::StartForRecording(config, targets());
    ASSERT_NE(hooks, nullptr);
    ASSERT_TRUE(waitUntil([&] { return hooks->Mouse().Installed(); }, 10000));
    inject->tap(XK_F9);
    settle();
    EXPECT_EQ(mainGot, std::vector<Rec>{hotKey(120, 0)});
}

// Needs no X server: the display simply is not there.
TEST(HookThreadWithoutDisplay, FailedKeyboardInstallEndsTheThreadAtOnce) {
    TempDir logDir;
    CLogger::instance().start(logDir.path(), "0123456789");
    LogWindow log;
    CConfig config;
    // No server runs on ":65000", so installing the keyboard hook fails.
    CHookThread hooks(config, {CServerShared::instance(), CoutboundQueue::instance()}, ":65000");
    ASSERT_TRUE(hooks.Start());
    ASSERT_TRUE(waitUntil([&] { return hooks.Exited(); }, 10000));
    EXPECT_TRUE(hooks.Started());
    EXPECT_FALSE(hooks.Running());
    EXPECT_FALSE(hooks.Keyboard().Installed());
    EXPECT_FALSE(hooks.Mouse().Installed()) << "no mouse hook without the keyboard hook";
    const std::string lines = log.lines();
    EXPECT_NE(lines.find("Keyboard hook install failed: cannot open X display \":65000\""), std::string::npos)
        << lines;
    // The mouse hook is not tried when the keyboard hook fails, so no line mentions it.
    EXPECT_EQ(lines.find("Mouse hook"), std::string::npos) << lines;
    EXPECT_TRUE(hooks.Stop());
}

}  // namespace
