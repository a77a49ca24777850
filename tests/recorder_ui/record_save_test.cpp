// A recording as a person makes one: tray click, countdown, pause with the hot
// key, resume and stop on the Control Pad, Save As over an older file.
#include <algorithm>
#include <filesystem>
#include <set>

#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

class RecorderUiRecording : public RecorderUiTest {};

// The first time in times at or after t, or -1.
long long firstFrom(const std::vector<long long>& times, long long t) {
    for (long long x : times)
        if (x >= t) return x;
    return -1;
}

std::string withoutAmpersands(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '&'), s.end());
    return s;
}

TEST_F(RecorderUiRecording, CountdownPauseResumeStopSaveAsGivesTheRecordedTimeWithoutThePause) {
    cfg->countdown = true;
    startDorvin();
    Face f = waitPadFace(gui::Ready);
    EXPECT_EQ(f.state(), gui::Ready);
    EXPECT_EQ(f.trayIcon(), "idle");
    EXPECT_EQ(f.padTitle(), "Lumora");
    const Control tray = f.trayControl();
    EXPECT_TRUE(desktop_->trayerHolds(tray.centreX(), tray.centreY()))
        << "the tray icon is not docked in trayer at (" << tray.centreX() << ", " << tray.centreY() << ")";

    // One click on the icon records, after the double-click time, with a countdown.
    const long long clickedAt = localMsOfDay();
    clickTray();
    std::set<std::string> digits;
    bool counted = false;
    f = waitFace(
        [&](const Face& x) {
            if (x.countdown()) {
                counted = true;
                for (const auto& t : x.padTexts())
                    if (t == "3" || t == "2" || t == "1") digits.insert(t);
            }
            return counted && !x.countdown() && x.state() == gui::Recording;
        },
        kStepMs, "the countdown to run and the recording to start");
    EXPECT_TRUE(counted) << "no countdown was shown";
    EXPECT_EQ(digits, (std::set<std::string>{"1", "2", "3"})) << "the Control Pad must count 3, 2, 1";
    EXPECT_EQ(f.padFace(), gui::Recording);
    EXPECT_EQ(f.trayIcon(), "recording");
    ASSERT_TRUE(logHas("EncoderThread: Recorder Resumed", kStepMs)) << "the engine never left its paused start";

    // 3 s of recording, then the pause key (F10) through XTest as the engine's hooks see it.
    proctest::sleepMs(3000);
    ASSERT_TRUE(desktop_->key("F10"));
    f = waitState(gui::Paused);
    ASSERT_EQ(f.state(), gui::Paused);
    ASSERT_TRUE(logHas("EncoderThread: Recorder Pause", kStepMs));
    proctest::sleepMs(1000);
    auto resume = f.padControl("btn1054");
    ASSERT_TRUE(resume) << "no Resume button while paused: " << f.raw();
    clickPad("btn1054");
    f = waitState(gui::Recording);
    ASSERT_EQ(f.state(), gui::Recording);
    proctest::sleepMs(1500);
    clickPad("btn1056");
    f = waitState(gui::Captured);
    ASSERT_EQ(f.state(), gui::Captured);
    const std::string work = cfg->workFilePath();
    EXPECT_EQ(f.recording(), work);
    EXPECT_EQ(f.trayIcon(), "idle");
    ASSERT_TRUE(proctest::waitUntil([&] { return rectest::probe(work).ok; }, kStepMs)) << work << " does not play";

    // Save As over an older file: the dialog opens in the videos folder, and the
    // existing file is replaced only after a Yes.
    const std::string target = videos + "/Saved recording.flv";
    proctest::writeText(target, "an older file");
    chooseFromTrayMenu("mnu32805");
    f = waitWindowPlaced("dlgSaveAs");
    const json::Value* dialog = f.window("dlgSaveAs");
    ASSERT_NE(dialog, nullptr);
    std::optional<Control> nameField;
    for (const auto& c : Face::controlsOf(*dialog))
        if (c.name == "fileNameEdit" && c.visible && c.w > 0) nameField = c;
    ASSERT_TRUE(nameField) << "no file name field in the Save As dialog: " << f.raw();
    ASSERT_TRUE(desktop_->click(nameField->centreX(), nameField->centreY()));
    ASSERT_TRUE(desktop_->key("ctrl+a"));
    ASSERT_TRUE(desktop_->type(target));
    f = waitFace(
        [&](const Face& x) {
            const json::Value* d = x.window("dlgSaveAs");
            if (!d) return false;
            for (const auto& c : Face::controlsOf(*d))
                if (c.name == "fileNameEdit") return c.text == target;
            return false;
        },
        kStepMs, "the typed path in the file name field");
    ASSERT_TRUE(desktop_->key("Return"));

    // The question: a window of its own besides the file dialog.
    const json::Value* question = nullptr;
    f = waitFace(
        [&](const Face& x) {
            for (const auto* w : x.windows()) {
                const std::string name = (*w)["name"].asString();
                if (name != "dlgSaveAs" && name != "QSystemTrayIconSys" && (*w)["w"].asInt() > 0) return true;
            }
            return false;
        },
        kStepMs, "the question whether to replace the existing file");
    for (const auto* w : f.windows())
        if ((*w)["name"].asString() != "dlgSaveAs" && (*w)["name"].asString() != "QSystemTrayIconSys") question = w;
    ASSERT_NE(question, nullptr) << f.raw();
    const std::string questionName = (*question)["name"].asString();
    f = waitWindowPlaced(questionName);
    question = f.window(questionName);
    ASSERT_NE(question, nullptr) << f.raw();
    EXPECT_EQ(proctest::readText(target), "an older file") << "the file was replaced before the answer";
    std::optional<Control> yes;
    for (const auto& c : Face::controlsOf(*question))
        if (c.visible && c.w > 0 && withoutAmpersands(c.text) == "Yes") yes = c;
    if (yes) {
        ASSERT_TRUE(desktop_->click(yes->centreX(), yes->centreY()));
    } else {
        // Its buttons are not in the face: answer from the keyboard, as a person may.
        ASSERT_TRUE(desktop_->click((*question)["x"].asInt() + 30, (*question)["y"].asInt() + 40));
        ASSERT_TRUE(desktop_->key("alt+y"));
    }

    f = waitFace(
        [&](const Face& x) {
            return !x.window("dlgSaveAs") && !x.window(questionName) && x.recording() == target;
        },
        kStepMs,
        "the dialogs to close and the saved file to become the current recording");
    EXPECT_EQ(f.state(), gui::Captured);
    rectest::Probe p;
    ASSERT_TRUE(proctest::waitUntil([&] { return (p = rectest::probe(target)).ok; }, kStepMs))
        << target << " does not play";
    ASSERT_NE(p.stream("video"), nullptr);
    EXPECT_NE(p.stream("audio"), nullptr);

    // The file holds what the engine recorded: from the end of the countdown to
    // the pause, and from the resume to the stop.
    const std::string log = engineLog();
    const auto resumes = logTimes(log, "EncoderThread: Recorder Resumed");
    const auto pauses = logTimes(log, "EncoderThread: Recorder Pause");
    const auto stops = logTimes(log, "EncoderThread::stopIt - Stopping loop");
    const long long r1 = firstFrom(resumes, clickedAt);
    const long long p1 = firstFrom(pauses, r1);
    const long long r2 = firstFrom(resumes, p1 + 1);
    const long long s1 = firstFrom(stops, r2);
    ASSERT_TRUE(r1 >= 0 && p1 >= 0 && r2 >= 0 && s1 >= 0)
        << "resume " << r1 << ", pause " << p1 << ", resume " << r2 << ", stop " << s1;
    EXPECT_GE(r1 - clickedAt, 4400) << "recording began before the 4.5 s countdown ended";
    EXPECT_GE(r2 - p1, 900) << "the pause was not held";
    const double recorded = static_cast<double>((p1 - r1) + (s1 - r2)) / 1000.0;
    const double wall = static_cast<double>(s1 - r1) / 1000.0;
    // A frame at 7 frames per second and the sound's last block: well under 0.7 s.
    EXPECT_NEAR(p.duration(), recorded, 0.7) << "recorded " << recorded << " s between " << wall << " s of wall time";
    EXPECT_LT(p.duration(), wall - 0.5) << "the pause is in the file";
}

}  // namespace
}  // namespace uitest
