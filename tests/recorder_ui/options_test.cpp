// Options as a person sets them: the sheet from the Control Pad, a change on the
// Recording page, OK. The file holds the change, the engine reloads it, and the
// next recording is made with it.
#include <filesystem>

#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

class RecorderUiOptions : public RecorderUiTest {};

TEST_F(RecorderUiOptions, OkSavesTheChangeTheEngineReloadsItAndRecordsWithIt) {
    cfg->alternateEncoding = false;  // FLV
    cfg->compression = "lossless";   // AVI then shows its notice about players
    startDorvin();
    waitPadFace(gui::Ready);
    clickPad("btn1122");
    waitWindowPlaced("dlgOptions");
    // The Recording page is the fourth; Ctrl+Tab walks the pages as a keyboard user would.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(desktop_->key("ctrl+Tab"));
    clickIn("dlgOptions", "rad1008");  // AVI
    // The lossless profile has a notice about AVI players first.
    waitWindowPlaced("dlg432");
    ASSERT_TRUE(desktop_->key("Escape"));
    waitFace([](const Face& x) { return !x.window("dlg432"); }, kStepMs, "the codec notice to close");
    const long long okAt = localMsOfDay();
    clickIn("dlgOptions", "btnOK");
    waitFace([](const Face& x) { return !x.window("dlgOptions"); }, kStepMs, "the options to close");

    CConfig stored(CConfig::Program::Recorder);
    stored.setBaseFolder(cfg->baseFolder());
    stored.load();
    EXPECT_TRUE(stored.alternateEncoding) << "the file does not hold the AVI choice";
    ASSERT_TRUE(logHas("Settings reloaded from " + stored.filePath(), kStepMs)) << "the engine never reloaded";
    bool afterOk = false;
    for (long long t : logTimes(engineLog(), "Settings reloaded from")) afterOk = afterOk || t >= okAt - 1000;
    EXPECT_TRUE(afterOk) << "the reload was not the one OK asked for";

    recordFromPad();
    proctest::sleepMs(2000);
    clickPad("btn1056");
    Face f = waitState(gui::Captured);
    const std::string work = f.recording();
    ASSERT_FALSE(work.empty()) << f.raw();
    rectest::Probe p;
    ASSERT_TRUE(proctest::waitUntil([&] { return (p = rectest::probe(work)).ok; }, kStepMs)) << work;
    EXPECT_EQ(p.format["format_name"], "avi") << work;
}

// A desktop shortcut asked for where the session has no desktop folder (no
// XDG_DESKTOP_DIR, no ~/Desktop): the person reads why there is none.
TEST_F(RecorderUiOptions, ADesktopShortcutWithoutADesktopFolderIsExplained) {
    cfg->desktopShortcut = false;
    ASSERT_FALSE(std::filesystem::exists(home + "/Desktop"));
    startDorvin();
    waitPadFace(gui::Ready);
    clickPad("btn1122");
    waitWindowPlaced("dlgOptions");
    // The box spans the row: a person clicks its square, at the left.
    Face sheet = waitFace([](const Face& x) { auto c = x.windowControl("dlgOptions", "chk1236"); return c && c->w > 0; },
                          kStepMs, "the desktop shortcut box");
    const auto box = sheet.windowControl("dlgOptions", "chk1236");
    ASSERT_TRUE(box);
    ASSERT_TRUE(desktop_->click(box->x + 8, box->centreY()));
    clickIn("dlgOptions", "btnOK");
    waitFace([](const Face& x) { return !x.window("dlgOptions"); }, kStepMs, "the options to close");
    CConfig stored(CConfig::Program::Recorder);
    stored.setBaseFolder(cfg->baseFolder());
    stored.load();
    EXPECT_TRUE(stored.desktopShortcut) << "the box was not ticked";
    Face f = waitFace(
        [](const Face& x) {
            if (x.window("dlgOptions") || x.padFace() != gui::Message) return false;
            for (const auto& t : x.padTexts())
                if (t.find("could not put a shortcut on the desktop") != std::string::npos) return true;
            return false;
        },
        kStepMs, "the message that no shortcut could be made");
    EXPECT_TRUE(dorvinAlive());
}

}  // namespace
}  // namespace uitest
