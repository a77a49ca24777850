// The discard question belongs to the face that asks it. A person presses
// Discard while recording, then changes their mind another way (resume from the
// tray, Stop from the tray) instead of answering; the OK of a later, unrelated
// message must not discard or delete the recording.
#include <filesystem>
#include <fstream>

#include "common/folders/WorkPaths.h"
#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {

namespace {

class RecorderUiQuestion : public RecorderUiTest {
protected:
    // Discard on the pad: the recording pauses and the question shows with OK and Cancel.
    void askDiscard() {
        clickPad("btn1061");
        Face f = waitFace(
            [](const Face& x) {
                return x.padFace() == gui::Message && x.padControl("btn1050") && x.padControl("btn1066");
            },
            kStepMs, "the discard question");
        ASSERT_EQ(f.state(), gui::Paused) << f.raw();
    }

    // Opens the tray menu and follows the named items (submenus first).
    void chooseFromTrayMenus(const std::vector<std::string>& path) {
        clickTray(3);
        for (const auto& item : path) {
            Face f = waitFace(
                [&](const Face& x) {
                    auto i = x.menuItem(item);
                    return x.menuVisible() && i && i->w > 0 && i->enabled;
                },
                kStepMs, "menu item " + item);
            auto i = f.menuItem(item);
            ASSERT_TRUE(i) << item << " is not in the tray menu: " << f.raw();
            ASSERT_TRUE(desktop_->click(i->centreX(), i->centreY()));
        }
        waitFace([](const Face& x) { return !x.menuVisible(); }, kStepMs, "the tray menu to close");
    }
};

TEST_F(RecorderUiQuestion, ALaterMessagesOkNeverActsOnADiscardQuestionThatWasLeftOpen) {
    // A recent entry whose file has gone: playing it brings up an ordinary message.
    const std::string gone = videos + "/moved away.flv";
    {
        const std::string list = workpaths::recentListFile(cfg->baseFolder());
        std::filesystem::create_directories(std::filesystem::path(list).parent_path());
        std::ofstream(list) << gone << "\n";
    }
    startDorvin();
    waitPadFace(gui::Ready);
    recordFromPad();
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", kStepMs));
    proctest::sleepMs(1000);

    // Discard, then resume from the tray instead of answering.
    askDiscard();
    chooseFromTrayMenus({"mnu32833"});
    Face f = waitFace([](const Face& x) { return x.state() == gui::Recording && x.padFace() == gui::Recording; },
                      kStepMs, "the recording to go on after the resume");
    ASSERT_EQ(f.padFace(), gui::Recording) << f.raw();
    proctest::sleepMs(1000);

    // Discard again, then Stop from the tray: the recording is kept.
    askDiscard();
    chooseFromTrayMenus({"mnu32808"});
    f = waitFace([](const Face& x) { return x.state() == gui::Captured && x.padFace() == gui::Captured; }, kStepMs,
                 "Recording Captured after Stop");
    ASSERT_EQ(f.state(), gui::Captured) << f.raw();
    const std::string work = f.recording();
    ASSERT_EQ(work, cfg->workFilePath());
    rectest::Probe p;
    ASSERT_TRUE(proctest::waitUntil([&] { return (p = rectest::probe(work)).ok; }, kStepMs));

    // An ordinary message: the recent file is not found. Its OK only closes it.
    chooseFromTrayMenus({"mnuPlay", "mnuRecent", "mnu32790"});
    f = waitFace(
        [](const Face& x) {
            auto m = x.padControl("lblMessage");
            return x.padFace() == gui::Message && m && m->text.find("not found") != std::string::npos;
        },
        kStepMs, "the file-not-found message");
    EXPECT_FALSE(f.padControl("btn1066")) << "the message carries a question: " << f.raw();
    clickPad("btn1050");
    f = waitFace([](const Face& x) { return x.padFace() != gui::Message; }, kStepMs, "the message to close");
    proctest::sleepMs(1500);  // the OK acts after half a second: time for a wrong discard to show
    f = face();
    EXPECT_EQ(f.state(), gui::Captured) << "the message's OK discarded the recording: " << f.raw();
    EXPECT_EQ(f.padFace(), gui::Captured) << f.raw();
    EXPECT_EQ(f.recording(), work);
    EXPECT_TRUE(std::filesystem::exists(work)) << "the unsaved recording was deleted";
    p = rectest::probe(work);
    EXPECT_TRUE(p.ok) << "the recording does not play any more";
    EXPECT_GT(p.duration(), 1.0);
    EXPECT_FALSE(logHas("Discarded the recording", 0));
}

}  // namespace
}  // namespace uitest
