// The countdown (on by default) with the Control Pad hidden: nobody could see it,
// so the recording must run at once, never sit paused under a recording face, and
// in tool-bar mode the mini bar must be there to stop it.
#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

struct HiddenPadCase {
    const char* name;
    const char* recordMode;
    bool miniBar;  // the mini bar shows while recording
};
const HiddenPadCase kHiddenPadCases[] = {{"Mini", "mini", false}, {"Tool", "tool", true}};
void PrintTo(const HiddenPadCase& c, std::ostream* os) { *os << c.name; }

class RecorderUiCountdown : public RecorderUiTest, public ::testing::WithParamInterface<HiddenPadCase> {};

TEST_P(RecorderUiCountdown, WithTheControlPadHiddenTheRecordingRunsAtOnce) {
    const HiddenPadCase& hc = GetParam();
    cfg->countdown = true;
    cfg->runMode = "mini";  // no Control Pad at start
    cfg->recordMode = hc.recordMode;
    startDorvin();
    const auto loops = logTimes(engineLog(), "EncoderThread::run - starting loop").size();
    clickTray();
    ASSERT_TRUE(proctest::waitUntil(
        [&] { return logTimes(engineLog(), "EncoderThread::run - starting loop").size() > loops; }, kStepMs))
        << "Record from the tray recorded nothing: " << face().raw();
    proctest::sleepMs(2500);
    Face f = face();
    EXPECT_EQ(f.state(), gui::Recording) << "the recording is not running: " << f.raw();
    EXPECT_EQ(f.trayIcon(), "recording") << f.raw();
    const json::Value* bar = f.window("dlg411");
    if (hc.miniBar) {
        ASSERT_NE(bar, nullptr) << "no mini bar in tool-bar mode: " << f.raw();
        EXPECT_GT((*bar)["w"].asInt(), 0) << f.raw();
    }

    chooseFromTrayMenu("mnu32808");
    f = waitState(gui::Captured);
    ASSERT_EQ(f.recording(), cfg->workFilePath()) << f.raw();
    rectest::Probe p;
    ASSERT_TRUE(proctest::waitUntil([&] { return (p = rectest::probe(f.recording())).ok; }, kStepMs));
    EXPECT_GT(p.duration(), 1.5) << "the recording was held paused";
}

INSTANTIATE_TEST_SUITE_P(HiddenPad, RecorderUiCountdown, ::testing::ValuesIn(kHiddenPadCases),
                         [](const ::testing::TestParamInfo<HiddenPadCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace uitest
