// The engine dies under a recording: the recorder says so, returns to Ready,
// and the next recording gets a new engine.
#include <signal.h>

#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

class EngineLoss : public RecorderUiTest {};

TEST_F(EngineLoss, ShowsTheErrorReturnsToReadyAndRecordsWithANewEngine) {
    startDorvin();
    waitPadFace(gui::Ready);
    recordFromPad();
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", kStepMs));
    const auto before = engines();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);

    Face f = waitPadFace(gui::Error);
    ASSERT_EQ(f.padFace(), gui::Error);
    bool told = false;
    for (const auto& t : f.padTexts()) told = told || t.find("Abnormal exit from recorder") != std::string::npos;
    EXPECT_TRUE(told) << "the error text is not on the Control Pad: " << f.raw();
    EXPECT_TRUE(dorvinAlive());
    EXPECT_NE(f.trayIcon(), "recording");

    clickPad("btn1053");
    f = waitFace([](const Face& x) { return x.state() == gui::Ready && x.padFace() == gui::Ready; }, kStepMs,
                 "Ready after the error's OK");
    ASSERT_EQ(f.state(), gui::Ready);

    // The next recording works: the controller starts a new engine.
    const auto lines = logTimes(engineLog(), "EncoderThread::run - starting loop").size();
    recordFromPad();
    ASSERT_TRUE(proctest::waitUntil(
        [&] { return logTimes(engineLog(), "EncoderThread::run - starting loop").size() > lines; }, kStepMs))
        << "the second recording never started";
    const auto after = engines();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after.front(), before.front());
    proctest::sleepMs(1500);
    clickPad("btn1056");
    f = waitState(gui::Captured);
    ASSERT_EQ(f.recording(), cfg->workFilePath());
    rectest::Probe p;
    ASSERT_TRUE(proctest::waitUntil([&] { return (p = rectest::probe(f.recording())).ok; }, kStepMs));
    EXPECT_GT(p.duration(), 0.5);
}

}  // namespace
}  // namespace uitest
