// A voice-over as a person records one: a short recording, kept when the Edit
// face asks, then spoken over its silent replay with a pause in the middle. The
// merged file's sound is in step with its pictures; Back and closing the replay
// leave the recording as it was.
#include <cmath>
#include <chrono>
#include <filesystem>
#include <thread>

#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

constexpr int kVoiceOver = 10, kEdit = 13;
// The recorder's default frame rate.
constexpr int kFps = 7;
constexpr double kPeriod = 1.0 / kFps;
constexpr int kRate = 22050;

class RecorderUiVoiceOver : public RecorderUiTest {
protected:
    void SetUp() override {
        RecorderUiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        cfg->frameRate = std::to_string(kFps);
    }

    // Records a few seconds from the pad and stops: Recording Captured.
    void recordSeconds(int ms) {
        recordFromPad();
        proctest::sleepMs(ms);
        clickPad("btn1056");
        Face f = waitState(gui::Captured);
        ASSERT_EQ(f.state(), gui::Captured);
        ASSERT_TRUE(proctest::waitUntil([&] { return rectest::probe(cfg->workFilePath()).ok; }, kStepMs));
    }

    // Clicks a named control of a named top-level window once it is placed.
    void clickInWindow(const std::string& window, const std::string& control) {
        Face f = waitFace(
            [&](const Face& x) {
                const json::Value* w = x.window(window);
                if (!w) return false;
                for (const auto& c : Face::controlsOf(*w))
                    if (c.name == control && c.visible && c.enabled && c.w > 0) return true;
                return false;
            },
            kStepMs, control + " in " + window);
        const json::Value* w = f.window(window);
        ASSERT_NE(w, nullptr) << f.raw();
        for (const auto& c : Face::controlsOf(*w))
            if (c.name == control && c.visible && c.w > 0) {
                ASSERT_TRUE(desktop_->click(c.centreX(), c.centreY()));
                return;
            }
        FAIL() << control << " not found: " << f.raw();
    }

    // The Edit face's voice-over button on an unsaved recording: the question,
    // Save As to target, then the Voice-over face.
    void voiceOverSavingFirst(const std::string& target) {
        clickPad("btn1371");
        ASSERT_EQ(waitPadFace(kEdit).padFace(), kEdit);
        clickPad("btn1287");
        waitWindowPlaced("dlgConfirmUber");
        clickInWindow("dlgConfirmUber", "btn1308");
        Face f = waitWindowPlaced("dlgSaveAs");
        const json::Value* dialog = f.window("dlgSaveAs");
        ASSERT_NE(dialog, nullptr) << f.raw();
        std::optional<Control> name;
        for (const auto& c : Face::controlsOf(*dialog))
            if (c.name == "fileNameEdit" && c.visible && c.w > 0) name = c;
        ASSERT_TRUE(name) << f.raw();
        ASSERT_TRUE(desktop_->click(name->centreX(), name->centreY()));
        ASSERT_TRUE(desktop_->key("ctrl+a"));
        ASSERT_TRUE(desktop_->type(target));
        waitFace(
            [&](const Face& x) {
                const json::Value* d = x.window("dlgSaveAs");
                if (!d) return false;
                for (const auto& c : Face::controlsOf(*d))
                    if (c.name == "fileNameEdit") return c.text == target;
                return false;
            },
            kStepMs, "the typed path");
        ASSERT_TRUE(desktop_->key("Return"));
        f = waitPadFace(kVoiceOver);
        ASSERT_EQ(f.padFace(), kVoiceOver);
        EXPECT_EQ(f.recording(), target);
        EXPECT_TRUE(std::filesystem::exists(target));
    }

    // Starts the narration and waits for the silent replay to run.
    Face startNarration() {
        clickPad("btn1047");
        return waitFace(
            [](const Face& x) {
                const json::Value& p = x.json()["player"];
                return p["open"].asBool() && p["state"].asInt() == 2 && p["position"].asNumber() > 0.5;
            },
            kStepMs, "the silent replay to run");
    }

    // A button that replaced another under the pointer: xdotool's synchronous move
    // waits for motion, so the pointer leaves first.
    void press(const std::string& name) {
        ASSERT_TRUE(desktop_->moveAway());
        clickPad(name);
    }

    double playerPosition() { return face().json()["player"]["position"].asNumber(-1); }
};

// Where sound beginning after half a second of quiet starts, in seconds.
std::vector<double> beepOnsets(const std::vector<int16_t>& sound) {
    std::vector<double> out;
    std::size_t quiet = kRate;
    for (std::size_t i = 0; i < sound.size(); ++i) {
        if (std::abs(int(sound[i])) > 3000) {
            if (quiet >= kRate / 2) out.push_back(double(i) / kRate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

TEST_F(RecorderUiVoiceOver, NarrationWithAPauseIsMergedInStepWithThePictures) {
    audiotest::Silence running;
    ASSERT_TRUE(running.ok());
    audiotest::BeepPlayer voice(kRate);
    ASSERT_TRUE(voice.ok());
    startDorvin();
    waitPadFace(gui::Ready);
    recordSeconds(7000);
    const std::string kept = videos + "/narrated.flv";
    voiceOverSavingFirst(kept);
    if (HasFatalFailure()) return;
    const rectest::FlvTags original = rectest::readFlv(kept);
    ASSERT_TRUE(original.ok);
    ASSERT_GT(original.videoTimes.size(), 20u);

    Face f = startNarration();
    ASSERT_TRUE(f.json()["player"]["open"].asBool()) << f.raw();
    ASSERT_TRUE(f.padControl("btn1048")) << "Start did not become Pause: " << f.raw();
    const auto started = std::chrono::steady_clock::now();
    // "Speak" at a known picture: the replay's time as the beep goes out.
    const double p1 = playerPosition();
    voice.beep();

    // Pause after the two seconds the pad insists on, for about 1.5 s.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(2300));
    press("btn1048");
    f = waitFace([](const Face& x) { return x.padControl("btn1049").has_value(); }, kStepMs, "Pause to become Resume");
    ASSERT_TRUE(f.padControl("btn1049")) << f.raw();
    f = waitFace([](const Face& x) { return x.json()["player"]["state"].asInt() == 0; }, kStepMs,
                 "the replay to stand still with the recorder");
    const double heldAt = f.json()["player"]["position"].asNumber();
    proctest::sleepMs(1500);
    EXPECT_NEAR(playerPosition(), heldAt, 0.05) << "the replay ran on while the recorder was paused";
    press("btn1049");
    f = waitFace([](const Face& x) { return x.json()["player"]["state"].asInt() == 2; }, kStepMs,
                 "the replay to run again");
    ASSERT_TRUE(f.padControl("btn1048")) << f.raw();
    proctest::sleepMs(700);
    const double p2 = playerPosition();
    voice.beep();
    proctest::sleepMs(1200);

    press("btn1056");
    f = waitFace([](const Face& x) { return x.state() == gui::Captured; }, 60000, "the merged recording");
    ASSERT_EQ(f.state(), gui::Captured);
    EXPECT_EQ(f.padFace(), gui::Captured);
    const std::string work = cfg->workFilePath();
    EXPECT_EQ(f.recording(), work) << "the merged file is the current recording";
    EXPECT_TRUE(logHas("Voice-over file ready", kStepMs));
    EXPECT_TRUE(logHas("CMainFrame::OnAudioRecorder - audio recorder starting", 1000));
    EXPECT_TRUE(logHas("CMainFrame::OnRecorder - audio recorder pausing", 1000));
    EXPECT_TRUE(logHas("CMainFrame::OnRecorder - audio recorder resuming", 1000));
    EXPECT_FALSE(f.json()["player"]["open"].asBool()) << "the silent replay stays open";
    EXPECT_FALSE(std::filesystem::exists(cfg->workFolder() + "/KivexWrk2.flv")) << "the merged narration was left";

    // Every picture is kept; find the recording's time under each beep of the merged file.
    const rectest::FlvTags merged = rectest::readFlv(work);
    ASSERT_TRUE(merged.ok);
    ASSERT_EQ(merged.videoTimes.size(), original.videoTimes.size());
    const auto sound = rectest::decodeAudio(work, kRate);
    const auto beeps = beepOnsets(sound);
    ASSERT_EQ(beeps.size(), 2u) << "two beeps were spoken";
    auto recordingTimeAt = [&](double t) {
        // The last picture shown by then, and how far past it.
        std::size_t i = 0;
        while (i + 1 < merged.videoTimes.size() && merged.videoTimes[i + 1] / 1000.0 <= t) ++i;
        const double since = std::min(t - merged.videoTimes[i] / 1000.0,
                                      i + 1 < merged.videoTimes.size()
                                          ? (original.videoTimes[i + 1] - original.videoTimes[i]) / 1000.0
                                          : 1.0);
        return original.videoTimes[i] / 1000.0 + std::max(0.0, since);
    };
    EXPECT_NEAR(recordingTimeAt(beeps[0]), p1, kPeriod) << "first beep at " << beeps[0] << " s of the merged file";
    EXPECT_NEAR(recordingTimeAt(beeps[1]), p2, kPeriod) << "second beep at " << beeps[1] << " s of the merged file";

    // The question before the next edit now has its second wording (OK, no Save As).
    press("btn1371");
    waitPadFace(kEdit);
    press("btn1287");
    f = waitWindowPlaced("dlgConfirmUber");
    const json::Value* q = f.window("dlgConfirmUber");
    ASSERT_NE(q, nullptr) << f.raw();
    bool hasOk = false, hasSave = false;
    for (const auto& c : Face::controlsOf(*q)) {
        hasOk |= c.name == "btnOK";
        hasSave |= c.name == "btn1308";
    }
    EXPECT_TRUE(hasOk && !hasSave) << f.raw();
    clickInWindow("dlgConfirmUber", "btnCancel");
    EXPECT_EQ(waitPadFace(gui::Captured).padFace(), gui::Captured);
}

TEST_F(RecorderUiVoiceOver, BackAndClosingTheReplayAbortAndKeepTheRecording) {
    audiotest::Silence running;
    ASSERT_TRUE(running.ok());
    startDorvin();
    waitPadFace(gui::Ready);
    recordSeconds(4000);
    const std::string kept = videos + "/kept.flv";
    voiceOverSavingFirst(kept);
    if (HasFatalFailure()) return;
    const std::string before = proctest::readText(kept);
    ASSERT_FALSE(before.empty());

    // Back while the narration runs.
    startNarration();
    proctest::sleepMs(500);
    press("btn1061");
    Face f = waitPadFace(gui::Ready);
    EXPECT_EQ(f.state(), gui::Ready);
    EXPECT_FALSE(f.json()["player"]["open"].asBool()) << f.raw();
    EXPECT_TRUE(logHas("CMainFrame::OnRecorder - dubbing recorder abort", kStepMs));
    EXPECT_EQ(proctest::readText(kept), before) << "the recording changed";

    // Again through the file pop-up (nothing current to edit now), and close the replay.
    press("btn1371");
    waitPadFace(kEdit);
    press("btn1287");
    f = waitFace(
        [](const Face& x) {
            auto i = x.menuItem("mnu32837");
            return x.menuVisible() && i && i->w > 0;
        },
        kStepMs, "the voice-over file pop-up");
    auto entry = f.menuItem("mnu32837");
    ASSERT_TRUE(entry) << f.raw();
    EXPECT_NE(entry->text.find("kept.flv"), std::string::npos) << entry->text;
    ASSERT_TRUE(desktop_->click(entry->centreX(), entry->centreY()));
    waitPadFace(kVoiceOver);
    f = startNarration();
    const json::Value* viewer = f.window("dlg229");
    ASSERT_NE(viewer, nullptr) << f.raw();
    ASSERT_TRUE(desktop_->click((*viewer)["x"].asInt() + (*viewer)["w"].asInt() / 2,
                                (*viewer)["y"].asInt() + (*viewer)["h"].asInt() / 2));
    ASSERT_TRUE(desktop_->key("Escape"));
    f = waitFace([](const Face& x) { return x.state() == gui::Ready && !x.json()["player"]["open"].asBool(); },
                 kStepMs, "closing the replay to abort");
    EXPECT_EQ(f.padFace(), gui::Ready);
    EXPECT_EQ(proctest::readText(kept), before) << "the recording changed";
    EXPECT_FALSE(logHas("Voice-over file ready", 500));
}

}  // namespace
}  // namespace uitest
