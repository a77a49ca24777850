// The engine dies under a recording: the recorder says so, returns to Ready,
// and the next recording gets a new engine.
#include <signal.h>

#include <chrono>

#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

class RecorderUiEngineLoss : public RecorderUiTest {};

TEST_F(RecorderUiEngineLoss, ShowsTheErrorReturnsToReadyAndRecordsWithANewEngine) {
    startDorvin();
    waitPadFace(gui::Ready);
    recordFromPad();
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", kStepMs));
    proctest::sleepMs(1500);  // some pictures on disk, to be kept
    const auto before = engines();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);

    // The Error face stays until the user has read it.
    Face f = waitPadFace(gui::Error);
    ASSERT_EQ(f.padFace(), gui::Error);
    bool told = false;
    for (const auto& t : f.padTexts()) told = told || t.find("Abnormal exit from recorder") != std::string::npos;
    EXPECT_TRUE(told) << "the error text is not on the Control Pad: " << f.raw();
    EXPECT_TRUE(dorvinAlive());
    EXPECT_NE(f.trayIcon(), "recording");
    proctest::sleepMs(1500);
    f = face();
    EXPECT_EQ(f.padFace(), gui::Error) << "the Error face was replaced before its OK: " << f.raw();
    EXPECT_EQ(f.window("dlgConnectError"), nullptr) << "a connection error was shown for the lost engine";
    ASSERT_TRUE(f.padControl("btn1053")) << f.raw();

    clickPad("btn1053");
    f = waitFace(
        [](const Face& x) {
            return x.state() == gui::Ready && (x.padFace() == gui::Ready || x.padFace() == gui::Message);
        },
        kStepMs, "Ready after the error's OK");
    ASSERT_EQ(f.state(), gui::Ready);

    // The next recording works: the controller starts a new engine. That engine
    // kept the cut-off recording aside and says so on the pad as a message, which
    // comes when the new engine is up: after the OK or after Record. A person reads
    // it, clicks OK, and clicks Record again when the click met the message.
    const auto lines = logTimes(engineLog(), "EncoderThread::run - starting loop").size();
    std::string kept;
    auto lastClick = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    const bool recording = proctest::waitUntil(
        [&] {
            const Face x = face();
            if (x.padFace() == gui::Message) {
                auto m = x.padControl("lblMessage");
                auto ok = x.padControl("btn1050");
                if (!m || !ok) return false;
                const auto at = m->text.find('/');
                const auto end = m->text.find(".flv", at);
                EXPECT_TRUE(at != std::string::npos && end != std::string::npos) << m->text;
                if (at != std::string::npos && end != std::string::npos) kept = m->text.substr(at, end + 4 - at);
                desktop_->click(ok->centreX(), ok->centreY());
                proctest::sleepMs(300);
                return false;
            }
            if (x.state() == gui::Recording && x.padFace() == gui::Recording)
                return logTimes(engineLog(), "EncoderThread::run - starting loop").size() > lines;
            auto record = x.padControl("btn1054");
            if (x.state() == gui::Ready && x.padFace() == gui::Ready && record && record->enabled &&
                std::chrono::steady_clock::now() - lastClick > std::chrono::seconds(3)) {
                desktop_->click(record->centreX(), record->centreY());
                lastClick = std::chrono::steady_clock::now();
            }
            return false;
        },
        kStepMs * 2);
    f = face();
    ASSERT_TRUE(recording) << "the second recording never started: " << f.raw();
    const auto after = engines();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after.front(), before.front());

    // Nothing of the cut-off recording is lost: the tool the notice names
    // finishes it into a file that plays.
    ASSERT_FALSE(kept.empty()) << "no notice about the recording cut off";
    const std::string finished = root + "/finished.flv";
    auto r = proctest::run({proctest::kLumora, "recover", kept, "-o", finished}, 60000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(rectest::probe(finished).ok) << "the recording kept aside cannot be finished: " << kept;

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
