// Save As GIF as a person does it: a short recording, Save As with a ".gif" name,
// the size and rate dialog, and an animated GIF in the folder at the size chosen.
#include <filesystem>

#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

class RecorderUiSaveGif : public RecorderUiTest {};

TEST_F(RecorderUiSaveGif, SaveAsGifAsksSizeAndRateAndWritesTheGif) {
    cfg->recordAudio = false;
    startDorvin();
    Face f = waitPadFace(gui::Ready);
    clickTray();
    f = waitState(gui::Recording);
    ASSERT_EQ(f.state(), gui::Recording);
    proctest::sleepMs(2500);
    clickPad("btn1056");
    f = waitState(gui::Captured);
    ASSERT_EQ(f.state(), gui::Captured);

    const std::string target = videos + "/clip.gif";
    chooseFromTrayMenu("mnu32805");
    f = waitWindowPlaced("dlgSaveAs");
    const json::Value* dialog = f.window("dlgSaveAs");
    ASSERT_NE(dialog, nullptr);
    std::optional<Control> nameField;
    for (const auto& c : Face::controlsOf(*dialog))
        if (c.name == "fileNameEdit" && c.visible && c.w > 0) nameField = c;
    ASSERT_TRUE(nameField) << f.raw();
    ASSERT_TRUE(desktop_->click(nameField->centreX(), nameField->centreY()));
    ASSERT_TRUE(desktop_->key("ctrl+a"));
    ASSERT_TRUE(desktop_->type(target));
    ASSERT_TRUE(desktop_->key("Return"));

    // The size and rate: 320 wide (the first choice), 10 a second (the default).
    f = waitWindowPlaced("dlgGif");
    const json::Value* gif = f.window("dlgGif");
    ASSERT_NE(gif, nullptr) << f.raw();
    std::optional<Control> width;
    for (const auto& c : Face::controlsOf(*gif))
        if (c.name == "cmbGifWidth" && c.visible && c.w > 0) width = c;
    ASSERT_TRUE(width) << f.raw();
    ASSERT_TRUE(desktop_->click(width->centreX(), width->centreY()));
    ASSERT_TRUE(desktop_->key("Home"));
    ASSERT_TRUE(desktop_->key("Return"));  // the list closes on the first entry
    proctest::sleepMs(300);
    ASSERT_TRUE(desktop_->key("Return"));  // OK

    rectest::Probe p;
    ASSERT_TRUE(proctest::waitUntil([&] { return std::filesystem::exists(target) && (p = rectest::probe(target)).ok; },
                                    kStepMs))
        << target << " was not written\n" << engineLog();
    const auto* v = p.stream("video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->at("codec_name"), "gif");
    EXPECT_EQ(v->at("width"), "320");
    EXPECT_EQ(v->at("height"), "240");  // the 640 x 480 recording's shape
    EXPECT_EQ(f.state(), gui::Captured);
}

}  // namespace
}  // namespace uitest
