// The engine dies under a recording: the recorder says so, returns to Ready,
// and the next recording gets a new engine. When the engine cannot be brought
// back, every attempt says so, and Retry and Record keep trying.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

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
    // Ready, or Recording Captured when the recorder finished the cut-off recording
    // itself and offers it: then it must play.
    f = waitFace(
        [](const Face& x) {
            return (x.state() == gui::Ready || x.state() == gui::Captured) &&
                   (x.padFace() == x.state() || x.padFace() == gui::Message);
        },
        kStepMs, "Ready or Recording Captured after the error's OK");
    ASSERT_TRUE(f.state() == gui::Ready || f.state() == gui::Captured) << f.raw();
    bool nothingLost = false;
    if (f.state() == gui::Captured) {
        rectest::Probe kept;
        ASSERT_TRUE(proctest::waitUntil([&] { return (kept = rectest::probe(f.recording())).ok; }, kStepMs))
            << "the recording offered after the engine's end does not play: " << f.recording();
        EXPECT_GT(kept.duration(), 0.5);
        nothingLost = true;
    }

    // The next recording works: the controller starts a new engine. When the
    // recorder did not finish the cut-off recording itself, that engine kept it
    // aside and says so on the pad as a message, after the OK or after Record. A
    // person reads it, clicks OK, and clicks Record again when the click met it.
    const auto lines = logTimes(engineLog(), "EncoderThread::run - starting loop").size();
    std::string kept;
    auto lastClick = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    const bool recording = proctest::waitUntil(
        [&] {
            const Face x = face();
            if (const json::Value* ask = x.window("dlg235")) {
                // Recording over the recording kept from the lost engine: go on.
                for (const auto& c : Face::controlsOf(*ask))
                    if (c.name == "btnOK" && c.w > 0) desktop_->click(c.centreX(), c.centreY());
                proctest::sleepMs(300);
                return false;
            }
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
            const bool idle = x.state() == gui::Ready || x.state() == gui::Captured;
            if (idle && x.padFace() == x.state() && record && record->enabled &&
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
    if (!kept.empty()) {
        const std::string finished = root + "/finished.flv";
        auto r = proctest::run({proctest::kLumora, "recover", kept, "-o", finished}, 60000);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(rectest::probe(finished).ok) << "the recording kept aside cannot be finished: " << kept;
        nothingLost = true;
    }
    EXPECT_TRUE(nothingLost) << "the recording cut off by the engine's end was neither offered nor kept aside";

    proctest::sleepMs(1500);
    clickPad("btn1056");
    f = waitState(gui::Captured);
    ASSERT_EQ(f.recording(), cfg->workFilePath());
    rectest::Probe p;
    ASSERT_TRUE(proctest::waitUntil([&] { return (p = rectest::probe(f.recording())).ok; }, kStepMs));
    EXPECT_GT(p.duration(), 0.5);
}

// The recording rescued after the engine's end is an unsaved recording like any
// other: Recording Captured, and Record from the tray while the error still shows
// asks before replacing it.
TEST_F(RecorderUiEngineLoss, TheRescuedRecordingIsCapturedAndRecordAsksBeforeReplacingIt) {
    startDorvin();
    waitPadFace(gui::Ready);
    recordFromPad();
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", kStepMs));
    // Zoomed when the engine goes: the zoom ends with the recording.
    clickPad("btn1055");
    waitFace([](const Face& x) { return x.flag(1); }, kStepMs, "the zoom");
    proctest::sleepMs(1500);
    const auto before = engines();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
    waitPadFace(gui::Error);
    ASSERT_TRUE(logHas("Recovered the cut-off recording", kStepMs)) << "the recorder did not finish the recording";
    Face f = waitFace([](const Face& x) { return !x.recording().empty(); }, kStepMs, "the rescued recording");
    EXPECT_FALSE(f.flag(0) || f.flag(1) || f.flag(2)) << "the lost recording's flags stayed: " << f.raw();
    EXPECT_EQ(f.state(), gui::Captured) << "the rescued recording is not in hand as an unsaved one: " << f.raw();
    EXPECT_EQ(f.padFace(), gui::Error) << "the error was taken away before its OK: " << f.raw();
    const std::string rescued = f.recording();
    rectest::Probe p;
    ASSERT_TRUE(proctest::waitUntil([&] { return (p = rectest::probe(rescued)).ok; }, kStepMs)) << rescued;
    const std::string content = proctest::readText(rescued);

    // Record from the tray while the error shows: the unsaved-recording question.
    const auto loops = logTimes(engineLog(), "EncoderThread::run - starting loop").size();
    clickTray();
    f = waitFace([](const Face& x) { return x.window("dlg235") != nullptr; }, kStepMs,
                 "the question before recording over the rescued recording");
    ASSERT_NE(f.window("dlg235"), nullptr) << f.raw();
    clickIn("dlg235", "btnCancel");
    f = waitFace([](const Face& x) { return !x.window("dlg235") && x.state() == gui::Captured; }, kStepMs,
                 "Recording Captured after Cancel");
    EXPECT_EQ(f.recording(), rescued);
    EXPECT_EQ(logTimes(engineLog(), "EncoderThread::run - starting loop").size(), loops) << "a recording started";
    EXPECT_EQ(proctest::readText(rescued), content) << "the rescued recording changed";
}

// A rescue that cannot finish the cut-off file (here: started paused, not one
// picture in it) says where its raw file was kept.
TEST_F(RecorderUiEngineLoss, ARescueThatFailsSaysWhereTheRawFileIs) {
    cfg->startPaused = true;
    startDorvin();
    waitPadFace(gui::Ready);
    clickPad("btn1054");
    waitState(gui::Paused);
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", kStepMs));
    proctest::sleepMs(1000);
    const auto before = engines();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before.front(), SIGKILL), 0);
    ASSERT_TRUE(logHas("The cut-off recording could not be finished", kStepMs)) << "the rescue did not fail here";
    std::string raw;
    Face f = waitFace(
        [&](const Face& x) {
            auto m = x.padControl("lblMessage");
            if (x.padFace() != gui::Message || !m) return false;
            const auto at = m->text.find(cfg->workFolder());
            if (at == std::string::npos) return false;
            raw = trimmed(m->text.substr(at));
            return true;
        },
        kStepMs, "the message naming the raw file");
    ASSERT_FALSE(raw.empty()) << f.raw();
    EXPECT_TRUE(std::filesystem::is_regular_file(raw)) << "the file named is not there: " << raw;
}

TEST_F(RecorderUiEngineLoss, AFailedReconnectSaysSoAndRetryAndRecordTryAgain) {
    startDorvin();
    waitPadFace(gui::Ready);
    // The engine and its controller go, and the controller cannot come back: a
    // plain file holds its door's name.
    for (pid_t p : controllers()) ::kill(p, SIGKILL);
    for (pid_t p : engines()) ::kill(p, SIGKILL);
    ASSERT_TRUE(proctest::waitUntil([&] { return engines().empty() && controllers().empty(); }, kStepMs));
    std::error_code ec;
    std::filesystem::remove(controllerDoor, ec);
    std::ofstream(controllerDoor) << "taken\n";
    const std::string failure = "Unable to connect to the Lumora Controller Service";
    auto failures = [&] { return logTimes(engineLog(), failure).size(); };
    auto dialogShown = [](const Face& x) {
        const json::Value* d = x.window("dlgConnectError");
        return d && (*d)["w"].asInt() > 0;
    };

    clickPad("btn1054");
    Face f = waitFace(dialogShown, kStepMs, "the connection error after Record");
    ASSERT_TRUE(dialogShown(f)) << f.raw();
    const auto first = failures();
    EXPECT_GE(first, 1u);

    // Retry while the controller still cannot start: it fails again and says so again.
    clickIn("dlgConnectError", "btnRetry");
    ASSERT_TRUE(proctest::waitUntil([&] { return failures() > first; }, kStepMs)) << "Retry did not try again";
    f = waitFace(dialogShown, kStepMs, "the connection error after a failed Retry");
    ASSERT_TRUE(dialogShown(f)) << "a failed Retry left the user without a word: " << f.raw();
    EXPECT_TRUE(engines().empty());

    // The controller can start again: Retry connects, and Record records.
    std::filesystem::remove(controllerDoor, ec);
    clickIn("dlgConnectError", "btnRetry");
    f = waitFace([&](const Face& x) { return !dialogShown(x) && x.state() == gui::Ready && x.padFace() == gui::Ready; },
                 kStepMs * 2, "Ready after a successful Retry");
    ASSERT_EQ(f.padFace(), gui::Ready) << f.raw();
    ASSERT_EQ(engines().size(), 1u);
    const auto started = logTimes(engineLog(), "EncoderThread::run - starting loop").size();
    recordFromPad();
    ASSERT_TRUE(proctest::waitUntil(
        [&] { return logTimes(engineLog(), "EncoderThread::run - starting loop").size() > started; }, kStepMs))
        << "Record after the reconnect recorded nothing";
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
