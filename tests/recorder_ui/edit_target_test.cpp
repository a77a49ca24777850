// Trim and voice-over edit the recording the person has in hand, even after
// another file was played since (which put that file first in the recent list).
#include <filesystem>

#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

constexpr int kVoiceOver = 10, kEdit = 13, kTrimming = 14;

struct EditCase {
    const char* name;
    const char* button;  // on the Edit face
};
const EditCase kEditCases[] = {{"Trim", "btn1372"}, {"VoiceOver", "btn1287"}};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class RecorderUiEdits : public RecorderUiTest {
protected:
    // Another short FLV, of a size no recording here has.
    std::string makeClip() {
        const std::string clip = videos + "/Other clip.flv";
        auto r = proctest::run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=320x240:rate=7", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=22050", "-t", "3", "-c:v", "flv1", "-c:a",
                                "libmp3lame", "-ar", "22050", clip},
                               60000);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return std::filesystem::canonical(clip).string();
    }

    static int widthOf(const std::string& file) {
        const rectest::Probe p = rectest::probe(file);
        const auto* v = p.stream("video");
        return v && v->count("width") ? std::atoi(v->at("width").c_str()) : -1;
    }

    // The pad's Save, typing the target into the Save As dialog.
    void saveAs(const std::string& target) {
        clickPad("btn1060");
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
        f = waitFace([&](const Face& x) { return !x.window("dlgSaveAs") && x.recording() == target; }, kStepMs,
                     "the recording saved as " + target);
        ASSERT_EQ(f.recording(), target);
    }

    // The open player or edit window's file.
    static std::string playerFile(const Face& f) { return f.json()["player"]["file"].asString(); }

    // Record a short while, Stop: the unsaved recording in the work file.
    void recordShort() {
        const auto loops = logTimes(engineLog(), "EncoderThread::run - starting loop").size();
        recordFromPad();
        ASSERT_TRUE(proctest::waitUntil(
            [&] { return logTimes(engineLog(), "EncoderThread::run - starting loop").size() > loops; }, kStepMs));
        proctest::sleepMs(1500);
        clickPad("btn1056");
        Face f = waitFace([&](const Face& x) { return x.state() == gui::Captured && x.padFace() == gui::Captured; },
                          kStepMs, "Recording Captured");
        ASSERT_EQ(f.recording(), cfg->workFilePath());
        ASSERT_TRUE(proctest::waitUntil([&] { return rectest::probe(cfg->workFilePath()).ok; }, kStepMs));
    }

    // Edit, Voice-over on the saved recording, a little narration over the silent replay, Stop.
    void narrate() {
        clickPad("btn1371");
        waitPadFace(kEdit);
        clickPad("btn1287");
        waitPadFace(kVoiceOver);
        clickPad("btn1047");
        waitFace(
            [](const Face& x) {
                const json::Value& p = x.json()["player"];
                return p["open"].asBool() && p["state"].asInt() == 2 && p["position"].asNumber() > 0.5;
            },
            kStepMs, "the silent replay to run");
        proctest::sleepMs(1500);
        clickPad("btn1056");
        Face f = waitFace(
            [&](const Face& x) {
                return x.state() == gui::Captured && x.padFace() == gui::Captured &&
                       x.recording() == cfg->workFilePath();
            },
            kStepMs * 2, "the narrated recording");
        ASSERT_EQ(f.recording(), cfg->workFilePath()) << f.raw();
    }

    // Edit, Trim: the question about the unsaved recording comes up.
    Face askTrim() {
        clickPad("btn1371");
        waitPadFace(kEdit);
        clickPad("btn1372");
        return waitWindowPlaced("dlgConfirmUber");
    }
};

class RecorderUiEditTarget : public RecorderUiEdits, public ::testing::WithParamInterface<EditCase> {};

TEST_P(RecorderUiEditTarget, EditsTheCurrentRecordingAfterAnotherFileWasPlayed) {
    const EditCase& ec = GetParam();
    const std::string clip = makeClip();
    const int clipWidth = widthOf(clip);
    ASSERT_GT(clipWidth, 0);
    startDorvin();
    waitPadFace(gui::Ready);
    recordFromPad();
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", kStepMs));
    proctest::sleepMs(2000);
    clickPad("btn1056");
    Face f = waitState(gui::Captured);
    ASSERT_TRUE(proctest::waitUntil([&] { return rectest::probe(cfg->workFilePath()).ok; }, kStepMs));
    const std::string mine = videos + "/Mine.flv";
    saveAs(mine);
    const int mineWidth = widthOf(mine);
    ASSERT_GT(mineWidth, 0);
    ASSERT_NE(mineWidth, clipWidth);
    const std::string kept = proctest::readText(mine);

    // Another file opened from the desktop plays in the recorder, then is closed.
    auto second = proctest::run({kDorvin, clip}, kStartMs);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    f = waitFace([&](const Face& x) { return x.state() == gui::Playing && playerFile(x) == clip; }, kStepMs,
                 "the other file playing");
    ASSERT_EQ(playerFile(f), clip) << f.raw();
    const json::Value* viewer = f.window("dlg229");
    ASSERT_NE(viewer, nullptr) << f.raw();
    ASSERT_TRUE(desktop_->click((*viewer)["x"].asInt() + (*viewer)["w"].asInt() / 2,
                                (*viewer)["y"].asInt() + (*viewer)["h"].asInt() / 2));
    ASSERT_TRUE(desktop_->key("Escape"));
    f = waitFace([](const Face& x) { return x.state() == gui::Captured && x.padFace() == gui::Captured; }, kStepMs,
                 "Recording Captured after the player closed");
    ASSERT_EQ(f.recording(), mine);

    // The edit works on the recording in hand.
    clickPad("btn1371");
    waitPadFace(kEdit);
    clickPad(ec.button);
    const bool trim = std::string(ec.name) == "Trim";
    if (trim) {
        f = waitFace([](const Face& x) { return x.state() == kTrimming && x.json()["player"]["open"].asBool(); },
                     kStepMs, "the trim view");
    } else {
        waitPadFace(kVoiceOver);
        clickPad("btn1047");
        f = waitFace(
            [](const Face& x) {
                const json::Value& p = x.json()["player"];
                return p["open"].asBool() && p["state"].asInt() == 2 && p["position"].asNumber() > 0.5;
            },
            kStepMs, "the silent replay to run");
    }
    EXPECT_EQ(playerFile(f), mine) << "the edit opened another file than the current recording";
    if (!trim) proctest::sleepMs(2500);  // some narration
    if (trim) clickIn("dlg229", "btn1372");
    else clickPad("btn1056");

    // The result is the current recording's, and the saved recording is as it was.
    f = waitFace(
        [&](const Face& x) {
            return x.state() == gui::Captured && x.padFace() == gui::Captured && x.recording() == cfg->workFilePath();
        },
        kStepMs * 2, "the edited recording");
    ASSERT_EQ(f.recording(), cfg->workFilePath()) << f.raw();
    rectest::Probe p;
    ASSERT_TRUE(proctest::waitUntil([&] { return (p = rectest::probe(f.recording())).ok; }, kStepMs));
    EXPECT_EQ(widthOf(f.recording()), mineWidth) << "the edit's result is not made from the current recording";
    EXPECT_EQ(proctest::readText(mine), kept) << "the saved recording changed";
}

// The trim view closed without trimming leaves the unsaved recording in hand, and
// the question before a trim is about the recording in hand, not a voice-over
// added to one saved long ago.
TEST_F(RecorderUiEdits, ClosingATrimViewKeepsTheUnsavedRecordingAndTheQuestionFitsIt) {
    startDorvin();
    waitPadFace(gui::Ready);
    recordShort();
    saveAs(videos + "/First.flv");
    narrate();
    const std::string work = cfg->workFilePath();
    const std::string narrated = proctest::readText(work);

    // An unsaved voice-over: its own question, OK opens the trim view; closing it trims nothing.
    Face f = askTrim();
    ASSERT_TRUE(f.windowControl("dlgConfirmUber", "btnOK")) << f.raw();
    clickIn("dlgConfirmUber", "btnOK");
    waitFace([](const Face& x) { return x.state() == kTrimming && x.json()["player"]["open"].asBool(); }, kStepMs,
             "the trim view");
    clickPad("btn1061");
    f = waitFace([](const Face& x) { return !x.json()["player"]["open"].asBool() && x.padFace() != kTrimming; },
                 kStepMs, "the trim view to close");
    EXPECT_EQ(f.state(), gui::Captured) << "the unsaved recording was let go: " << f.raw();
    EXPECT_EQ(f.recording(), work) << f.raw();
    EXPECT_FALSE(f.json()["discardPending"].asBool()) << f.raw();
    EXPECT_EQ(proctest::readText(work), narrated);

    // Saved, then a new plain recording: the question offers Save As, as for any unsaved recording.
    saveAs(videos + "/Narrated.flv");
    recordShort();
    f = askTrim();
    EXPECT_TRUE(f.windowControl("dlgConfirmUber", "btn1308")) << "no Save As in the question: " << f.raw();
    EXPECT_FALSE(f.windowControl("dlgConfirmUber", "btnOK")) << "the question is about a voice-over: " << f.raw();
    clickIn("dlgConfirmUber", "btnCancel");
    f = waitFace([](const Face& x) { return !x.window("dlgConfirmUber") && x.padFace() == gui::Captured; }, kStepMs,
                 "Recording Captured after Cancel");
    EXPECT_EQ(f.recording(), work);
}

INSTANTIATE_TEST_SUITE_P(Edits, RecorderUiEditTarget, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<EditCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace uitest
