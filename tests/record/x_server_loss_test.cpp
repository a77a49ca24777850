// The X server dies in the middle of a recording: the engine stays up, the
// client hears the recorder error, and the recording ends the normal way, so the
// file holds what was recorded up to the loss and is complete (an AVI only plays
// with its index, written at the end).
#include <signal.h>

#include <chrono>

#include "ColourWindow.h"
#include "RecordFixture.h"

namespace rectest {
namespace {

struct LossCase {
    const char* name;
    const char* frameMode;
    bool alternate;  // AVI (MJPEG) instead of FLV
    const char* loop;  // the capture loop that reports the loss
};

const LossCase kCases[] = {
    {"ScreenCopyFlv", "gdi", false, "GdiProtocolMgr"},
    {"ScreenCopyAvi", "gdi", true, "GdiProtocolMgr"},
    {"MirrorFlv", "mirror", false, "MirrorProtocolMgr"},
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class XServerLossTest : public RecordTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(XServerLossTest, TheRecordingEndsWithACompleteFileAndTheEngineStays) {
    const LossCase& c = GetParam();
    cfg_->frameMode = c.frameMode;
    cfg_->alternateEncoding = c.alternate;
    cfg_->compression = "lossy";
    cfg_->frameRate = "5";
    saveSettings();

    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted)) << engineLog();
    const auto started = std::chrono::steady_clock::now();
    proctest::sleepMs(2000);
    xserver_->stop(SIGKILL);
    const double killedAt =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    auto err = rec.await(msg::Status, status::RecorderError, 15000);
    ASSERT_TRUE(err) << engineLog();
    EXPECT_EQ(Recorder::text(*err), std::string(c.loop) + ":: run - unknown exception");
    auto stopped = rec.await(msg::Status, status::EncoderStopped, 30000);
    ASSERT_TRUE(stopped) << engineLog();
    EXPECT_EQ(stopped->p3, status::StoppedWithFrames);
    EXPECT_TRUE(logHas("the connection to the X server was lost", 5000)) << engineLog();
    EXPECT_EQ(engineLog().find("alternate capture driver"), std::string::npos) << "the mirror was used";

    // Still serving.
    EXPECT_TRUE(rec.alive());
    const auto status = proctest::run({lumoraPath(), "status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find("engine: running"), std::string::npos) << status.out;

    // Written up to the loss and closed properly: ffprobe finds the whole length.
    const Probe info = probe(workFile());
    ASSERT_TRUE(info.ok) << workFile();
    ASSERT_NE(info.stream("video"), nullptr);
    EXPECT_GT(info.duration(), killedAt - 0.5);
    EXPECT_LT(info.duration(), killedAt + 1.0);

    if (std::string(c.frameMode) == "gdi") {
        // The next recording has no screen to open and says so; the engine stays.
        rec.start();
        // A late error of the first recording (another of its threads finding the
        // server gone) may come first: look past it for the start's own.
        auto again = rec.await(msg::Status, status::RecorderError);
        for (int i = 0; i < 4 && again && Recorder::text(*again).find("GdiFrame::Open") == std::string::npos; ++i)
            again = rec.await(msg::Status, status::RecorderError);
        ASSERT_TRUE(again) << engineLog();
        EXPECT_NE(Recorder::text(*again).find("GdiFrame::Open"), std::string::npos) << Recorder::text(*again);
        EXPECT_TRUE(rec.alive());
    }
}

// After the server came back (the user logged in again) the engine, still running,
// records the new screen with its pointer: the pointer is read from the new server.
TEST_F(RecordTest, TheNextRecordingOnANewServerShowsThePointerAgain) {
    cfg_->compression = "lossless";
    cfg_->frameRate = "5";
    cfg_->recordMouseHalo = false;
    saveSettings();
    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted)) << engineLog();
    // Away from the middle, where the new server will have it.
    ASSERT_TRUE(warpPointer(200, 200));
    proctest::sleepMs(1000);
    const std::string display = xserver_->display();
    xserver_->stop(SIGKILL);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStopped, 30000)) << engineLog();

    // The same display name, so the engine's $DISPLAY finds the new server.
    xserver_ = std::make_unique<PrivateXServer>(std::vector<std::string>{display});
    ASSERT_TRUE(xserver_->ok());
    ColourWindow green(0, 0, 1920, 1080, 0x00ff00);
    ASSERT_TRUE(green.ok());
    ASSERT_TRUE(warpPointer(960, 540));
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted)) << engineLog();
    proctest::sleepMs(1500);
    rec.post(cmd::StopRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStopped, 30000)) << engineLog();

    const Probe info = probe(workFile());
    ASSERT_TRUE(info.ok);
    const auto* v = info.stream("video");
    ASSERT_NE(v, nullptr);
    const int w = std::stoi(v->at("width")), h = std::stoi(v->at("height"));
    const std::string rgb = decodeFrame(workFile(), 0.8);
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(w) * h * 3);
    // Everything is green but the pointer near the middle: count what is not.
    int pointerPixels = 0;
    for (int y = h * 4 / 10; y < h * 6 / 10; ++y)
        for (int x = w * 4 / 10; x < w * 6 / 10; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
            const int r = static_cast<unsigned char>(rgb[i]), g = static_cast<unsigned char>(rgb[i + 1]);
            if (r > 60 || g < 200) ++pointerPixels;
        }
    EXPECT_GT(pointerPixels, 10) << "no pointer in the middle of the picture\n" << engineLog();
}

INSTANTIATE_TEST_SUITE_P(Methods, XServerLossTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// `lumora record` hears the error, waits for the engine to close the file and only
// then copies it: an AVI copied before its index is written does not play.
TEST_F(RecordTest, LumoraRecordKeepsTheFinishedFileAndSaysWhatWentWrong) {
    cfg_->alternateEncoding = true;
    cfg_->compression = "lossy";
    cfg_->frameRate = "5";
    saveSettings();
    const std::string out = root + "/lost.avi";
    const std::string err = root + "/lumora.err";
    const pid_t pid = proctest::spawn({lumoraPath(), "record", "--no-audio", "-o", out}, err);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(proctest::waitUntil(
        [&] { return proctest::readText(err).find("recording 0:02") != std::string::npos; }, 30000))
        << proctest::readText(err);
    xserver_->stop(SIGKILL);
    const auto code = proctest::waitExit(pid, 60000);
    ASSERT_TRUE(code) << proctest::readText(err);
    EXPECT_NE(*code, 0) << "a recording cut short is not a success";
    const std::string said = proctest::readText(err);
    EXPECT_NE(said.find("GdiProtocolMgr:: run - unknown exception; finishing the file"), std::string::npos)
        << said;

    const Probe info = probe(out);
    ASSERT_TRUE(info.ok) << said;
    ASSERT_NE(info.stream("video"), nullptr);
    EXPECT_GT(info.duration(), 1.5);
}

}  // namespace
}  // namespace rectest
