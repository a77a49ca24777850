// Giving a recording up, and leaving the program: nothing is left behind.
#include <filesystem>

#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

class RecorderUiExit : public RecorderUiTest {
protected:
    // Everything the recorder started has ended: no engine, no controller.
    void expectNothingLeft() {
        EXPECT_TRUE(proctest::waitUntil([&] { return engines().empty() && controllers().empty(); }, kStepMs))
            << engines().size() << " engine(s) and " << controllers().size() << " controller(s) still running";
        EXPECT_TRUE(proctest::childrenNamed("dorvin").empty());
        EXPECT_FALSE(proctest::doorListening(hookPath)) << "the recorder's socket still answers";
        EXPECT_FALSE(proctest::doorListening(engineDoor)) << "the engine's door still answers";
    }

    // Whether the top-most Control Pad lies over the control's centre, where a person clicks.
    bool covered(const Control& c, const Face& f) {
        if (!f.padVisible()) return false;
        const auto top = desktop_->topWindowAt(c.centreX(), c.centreY());
        const auto& p = f.pad();
        auto near = [](int a, int b) { return a - b <= 2 && b - a <= 2; };
        return near(top.x, p["x"].asInt()) && near(top.y, p["y"].asInt()) && near(top.w, p["w"].asInt()) &&
               near(top.h, p["h"].asInt());
    }
};

TEST_F(RecorderUiExit, DiscardDeletesTheWorkFileAndExitEndsTheEngine) {
    // What earlier jobs left in the work folder: answers, a trim segment, a narration,
    // a parameter file no engine read. A clean exit leaves none of them.
    const std::vector<std::string> scratch{"LogonResponse.XML", "ULResponse.XML", "EIResponse.XML",
                                           "YoutubeLogonResponse.XML", "trimTemp.flv", "KivexWrk2.flv",
                                           "UP1765000000.xml"};
    std::filesystem::create_directories(cfg->workFolder());
    for (const auto& name : scratch) proctest::writeText(cfg->workFolder() + "/" + name, "left");
    const std::string mine = cfg->workFolder() + "/notes.txt";
    proctest::writeText(mine, "not Lumora's");
    startDorvin();
    waitPadFace(gui::Ready);
    recordFromPad();
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", kStepMs));
    proctest::sleepMs(1500);
    clickPad("btn1056");
    Face f = waitState(gui::Captured);
    const std::string work = cfg->workFilePath();
    ASSERT_EQ(f.recording(), work);
    ASSERT_TRUE(proctest::waitUntil([&] { return rectest::probe(work).ok; }, kStepMs));

    // Discard asks on the Control Pad itself: OK and Cancel.
    clickPad("btn1061");
    f = waitPadFace(gui::Message);
    EXPECT_TRUE(f.padControl("btn1050")) << f.raw();
    EXPECT_TRUE(f.padControl("btn1066")) << f.raw();
    for (const char* fixed : {"btn1282", "btn1122", "btn1068"}) {
        auto c = f.padControl(fixed);
        if (c) {
            EXPECT_FALSE(c->enabled) << fixed << " is enabled while a question is asked";
        }
    }
    EXPECT_TRUE(std::filesystem::exists(work)) << "deleted before the answer";
    clickPad("btn1050");
    f = waitFace([](const Face& x) { return x.state() == gui::Ready && x.padFace() == gui::Ready; }, kStepMs,
                 "Ready after the discard");
    EXPECT_TRUE(f.recording().empty()) << f.recording();
    EXPECT_TRUE(proctest::waitUntil([&] { return !std::filesystem::exists(work); }, kStepMs))
        << "the discarded work file is still there";
    auto latest = waitFace([](const Face&) { return true; }, kStepMs, "a face").padControl("btn1058");
    EXPECT_FALSE(latest) << "Play Latest is offered after a discard";

    // Exit from Ready: the program ends and takes its engine with it.
    clickPad("btn1068");
    auto code = dorvinExit(kStepMs);
    ASSERT_TRUE(code) << "dorvin did not end after Exit";
    EXPECT_EQ(*code, 0);
    expectNothingLeft();
    EXPECT_TRUE(logHas("Exiting Lumora Server...", kStepMs)) << "the engine did not end its command loop";
    for (const auto& name : scratch)
        EXPECT_FALSE(std::filesystem::exists(cfg->workFolder() + "/" + name)) << name << " was left";
    EXPECT_TRUE(std::filesystem::exists(mine)) << "a file that is not Lumora's was removed";
}

TEST_F(RecorderUiExit, ExitWithAnUnsavedRecordingAsksCancelKeepsItOkDiscardsIt) {
    startDorvin();
    waitPadFace(gui::Ready);
    recordFromPad();
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", kStepMs));
    proctest::sleepMs(1500);
    clickPad("btn1056");
    Face f = waitState(gui::Captured);
    const std::string work = cfg->workFilePath();
    ASSERT_EQ(f.recording(), work);

    // Exit asks about the unsaved recording: OK, Cancel and Save As, all within reach.
    auto answer = [&](const std::string& button, const std::string& keys) {
        Face q = waitWindowPlaced("dlg235");
        const json::Value* box = q.window("dlg235");
        ASSERT_NE(box, nullptr) << q.raw();
        std::optional<Control> target;
        for (const auto& c : Face::controlsOf(*box)) {
            if (c.name == "btnOK" || c.name == "btnCancel" || c.name == "btn1072") {
                EXPECT_FALSE(covered(c, q)) << c.name << " (\"" << c.text << "\") lies under the Control Pad";
            }
            if (c.name == button) target = c;
        }
        ASSERT_TRUE(target) << button << " is not in the question: " << q.raw();
        if (!covered(*target, q)) {
            ASSERT_TRUE(desktop_->click(target->centreX(), target->centreY()));
        } else {
            ASSERT_TRUE(desktop_->key(keys));  // what a person does when the button is hidden
        }
        // Closed, or the program ended with it.
        EXPECT_TRUE(proctest::waitUntil(
            [&] {
                const Face x = face();
                return !x.ok() || !x.window("dlg235");
            },
            kStepMs))
            << "the question did not close";
    };
    clickPad("btn1068");
    answer("btnCancel", "Escape");
    f = waitState(gui::Captured);
    EXPECT_TRUE(dorvinAlive());
    EXPECT_EQ(f.recording(), work);
    EXPECT_TRUE(std::filesystem::exists(work));

    clickPad("btn1068");
    answer("btnOK", "Return");
    auto code = dorvinExit(kStepMs);
    ASSERT_TRUE(code) << "dorvin did not end after Exit and OK";
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(std::filesystem::exists(work)) << "the recording given up at exit is still there";
    expectNothingLeft();
}

TEST_F(RecorderUiExit, EndingTheProgramWhileRecordingStopsTheRecordingAndTheEngineInOrder) {
    startDorvin();
    waitPadFace(gui::Ready);
    recordFromPad();
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", kStepMs));
    proctest::sleepMs(2000);
    const auto enginePids = engines();
    ASSERT_EQ(enginePids.size(), 1u);

    // What the desktop does at logout.
    ASSERT_EQ(::kill(dorvinPid(), SIGTERM), 0);
    auto code = dorvinExit(kStepMs);
    ASSERT_TRUE(code) << "dorvin did not end after SIGTERM";
    EXPECT_EQ(*code, 0) << "not an orderly end";
    expectNothingLeft();

    // The recording was stopped before the engine was told to end, and the file is whole.
    const std::string log = engineLog();
    const auto stopped = logTimes(log, "EncoderThread::stopIt - Stopping loop");
    const auto exited = logTimes(log, "Exiting Lumora Server...");
    ASSERT_FALSE(stopped.empty()) << "the recording was never stopped";
    ASSERT_FALSE(exited.empty()) << "the engine did not end its command loop (command 18)";
    EXPECT_LE(stopped.front(), exited.back());
    const auto p = rectest::probe(cfg->workFilePath());
    ASSERT_TRUE(p.ok) << "the recording cut off by the exit does not play";
    EXPECT_GT(p.duration(), 1.0);
}

// The pad comes back where it was left, start after start (no creeping upwards by
// the window frame's height).
TEST_F(RecorderUiExit, ThePadComesBackWhereItWasLeft) {
    std::vector<std::pair<int, int>> places;
    for (int run = 0; run < 3; ++run) {
        startDorvin();
        Face f = waitPadFace(gui::Ready);
        ASSERT_TRUE(f.padVisible()) << f.raw();
        proctest::sleepMs(300);  // the window manager has placed it
        f = waitPadFace(gui::Ready);
        places.emplace_back(f.pad()["x"].asInt(), f.pad()["y"].asInt());
        clickPad("btn1068");
        auto code = dorvinExit(kStepMs);
        ASSERT_TRUE(code) << "dorvin did not end after Exit";
        ASSERT_TRUE(proctest::waitUntil([&] { return engines().empty(); }, kStepMs));
        cfg->load();
    }
    EXPECT_EQ(places[1], places[0]) << "moved from " << places[0].first << "," << places[0].second << " to "
                                    << places[1].first << "," << places[1].second;
    EXPECT_EQ(places[2], places[1]) << "moved from " << places[1].first << "," << places[1].second << " to "
                                    << places[2].first << "," << places[2].second;
}

}  // namespace
}  // namespace uitest
