// The screen-copy frame source: buffer and frame-ready commands, the frame-rate
// setting, status messages, and its life cycle (stop, close, open again).
#include <gtest/gtest.h>

#include "NewestPicture.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "CaptureFixture.h"
#include "XTestScreen.h"
#include "common/EngineCodes.h"
#include "common/UException.h"
#include "engine/capture/GdiFrame.h"
#include "engine/capture/LoopThread.h"

using namespace std::chrono;

namespace {

// Packs red (x * 5), green (y * 3) and blue (x + y), each cut to a byte, as 0xRRGGBB; at (10, 20)
// that is 50, 60, 30, or 0x323C1E.
std::uint32_t pattern(int x, int y) {
    return static_cast<std::uint32_t>((x * 5) & 0xff) << 16 |
           static_cast<std::uint32_t>((y * 3) & 0xff) << 8 |
           static_cast<std::uint32_t>((x + y) & 0xff);
}

// Tests read the fixture's encoderQueue and outbound messages; SetUp runs the base SetUp first,
// then skips every test when DISPLAY is unset or empty, so later tests may take getenv("DISPLAY")
// as non-null.
class GdiFrameTest : public CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs DISPLAY";
    }

    // The next frame-ready command; pointer-shape commands (30) share the queue.
    static bool nextFrameReady(CcmdQueue& q, cmdData& d) {
        // Pointer-shape commands are read and dropped; false means nextCommand gave nothing more,
        // which callers report as no frame-ready.
        while (nextCommand(q, d))
            if (d.command != codes::icmd::CursorShape) return true;
        return false;
    }
    // The ASSERT inside this void helper ends only the helper, not the calling test. p2 packs
    // width into the high 16 bits and height into the low: 1920 x 1080 gives 1920 * 65536 + 1080 =
    // 0x07800438.
    void expectFrameReady(int width, int height) {
        cmdData d;
        ASSERT_TRUE(nextFrameReady(encoderQueue, d)) << "no frame-ready within 5 s";
        EXPECT_EQ(d.origin, 8);
        EXPECT_EQ(d.command, codes::icmd::FrameReady);
        EXPECT_EQ(d.p1, 0);
        EXPECT_EQ(d.p2, width * 65536 + height);
        EXPECT_TRUE(d.text.empty());
    }

    // Counts status messages (eType 0, code Status) whose p2 equals status; every other message in
    // msgs is ignored.
    static int statusCount(const std::vector<MessageRecord>& msgs, int status) {
        int n = 0;
        for (const auto& m : msgs)
            if (m.eType == 0 && m.code == codes::msg::Status && m.p2 == status) ++n;
        return n;
    }
};

}  // namespace

TEST_F(GdiFrameTest, OpenCoversThePrimaryDisplayAndFramesCarryItsSize) {
    XTestScreen screen;
    ASSERT_TRUE(screen.ok());
    screen.paint(pattern);

    GdiFrame frame(CaptureDeps::processWide());
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    const FrameSize size = frame.Open(pictures, format);
    ASSERT_NE(newestPicture(pictures), nullptr);
    EXPECT_EQ(size.width, screen.width());
    EXPECT_EQ(size.height, screen.height());
    EXPECT_EQ(format, 0x00022009);
    EXPECT_TRUE(frame.IsOpen());
    EXPECT_FALSE(frame.IsStopped());

    // Open starts frames at once, so the first frame-ready is awaited before the pixels are read;
    // on a 1920 x 1080 screen a second one is checked against the literal packing.
    expectFrameReady(size.width, size.height);
    if (size.width == 1920 && size.height == 1080) {
        cmdData d;
        ASSERT_TRUE(nextFrameReady(encoderQueue, d));
        EXPECT_EQ(d.p2, 0x07800438);
    }

    // After a refresh the buffer is the screen: blue, green, red, unused.
    long bad = 0;
    std::string first;
    const std::uint8_t* picture = newestPicture(pictures);
    ASSERT_NE(picture, nullptr);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            // Rows are read as width * 4 bytes apart, with bytes 0, 1, 2 as blue, green, red;
            // bad++ == 0 keeps only the first mismatch's position.
            const std::uint8_t* p = picture + (static_cast<std::size_t>(y) * size.width + x) * 4;
            const std::uint32_t want = pattern(x, y);
            if ((p[0] != (want & 0xff) || p[1] != ((want >> 8) & 0xff) || p[2] != (want >> 16)) &&
                bad++ == 0)
                first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p[2]) +
                        " " + std::to_string(p[1]) + " " + std::to_string(p[0]);
        }
    // The logger's recent lines go with a failure to show what the loop did.
    EXPECT_EQ(bad, 0) << first << "\n" << CLogger::instance().recentLines();

    // Stop comes before Close; the one RecorderStarted and no RecorderError are read only after
    // both.
    frame.Stop();
    frame.Close();
    const auto msgs = drainOutbound();
    EXPECT_EQ(statusCount(msgs, codes::status::RecorderStarted), 1);
    EXPECT_EQ(statusCount(msgs, codes::status::RecorderError), 0);
}

// One frame-rate setting, the period in ms it should give, and whether the invalid-value line is
// logged once.
struct RateCase {
    const char* setting;
    int periodMs;
    bool logged;
};

class FrameRateSetting : public GdiFrameTest, public ::testing::WithParamInterface<RateCase> {};

// The table expects 1000 / fps rounded: 30 gives 33.3 so 33, 7 gives 142.9 so 143; "15fps" is
// taken as 15 without a log, "5000" gives 1 rather than 0, and "0", "", "abc", "-5" fall back to
// 67 ms with one log line.
TEST_P(FrameRateSetting, GivesThePeriodAndLogsInvalidValuesOnce) {
    const RateCase c = GetParam();
    CConfig::instance().frameRate = c.setting;
    const std::string line = std::string("Configuration error - FrameRate contains invalid value: ") +
                             c.setting + ". Default to 15 fps.";
    // Counting before and after keeps lines logged by earlier tests out of the result.
    const int before = logCount(line);

    GdiFrame frame(CaptureDeps::processWide());
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    const FrameSize size = frame.Open(pictures, format);
    expectFrameReady(size.width, size.height);
    // Waiting for a second frame-ready means the loop has gone round at least once before its
    // period is read.
    expectFrameReady(size.width, size.height);
    EXPECT_EQ(frame.Loop().CurrentPeriodMs(), c.periodMs);
    frame.Stop();
    frame.Close();
    EXPECT_EQ(logCount(line) - before, c.logged ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, FrameRateSetting,
                         ::testing::Values(RateCase{"0", 67, true}, RateCase{"", 67, true},
                                           RateCase{"abc", 67, true}, RateCase{"30", 33, false},
                                           RateCase{"7", 143, false}, RateCase{"15fps", 67, false},
                                           RateCase{"-5", 67, true},
                                           RateCase{"5000", 1, false}));

// Stop without Open only sets the stopped flag and writes its log line once: no thread, no queued
// commands, no outbound messages.
TEST_F(GdiFrameTest, StopBeforeOpenOnlyLogsAndSetsTheFlag) {
    const std::string line = "GdiProtocolMgr::Stop - Stopping gdi loop";
    const int before = logCount(line);
    GdiFrame frame(CaptureDeps::processWide());
    EXPECT_FALSE(frame.IsStopped());
    EXPECT_EQ(frame.GetThread(), nullptr);
    frame.Stop();
    EXPECT_TRUE(frame.IsStopped());
    EXPECT_EQ(frame.GetThread(), nullptr);
    EXPECT_EQ(logCount(line) - before, 1);
    EXPECT_EQ(encoderQueue.size(), 0u);
    EXPECT_TRUE(drainOutbound().empty());
}

TEST_F(GdiFrameTest, OpenStopCloseOpenAgainStartsANewLoop) {
    GdiFrame frame(CaptureDeps::processWide());
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    FrameSize size = frame.Open(pictures, format);
    ASSERT_NE(frame.GetThread(), nullptr);
    EXPECT_EQ(frame.GetThread()->name(), "Gdi Protocol Mgr Thread");
    expectFrameReady(size.width, size.height);

    frame.Stop();
    EXPECT_TRUE(frame.IsStopped());
    EXPECT_EQ(frame.GetThread(), nullptr);
    frame.Close();
    EXPECT_FALSE(frame.IsOpen());
    // Frames queued before Stop are drained; the 300 ms wait then shows the stopped loop queues no
    // more.
    drain(encoderQueue);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(encoderQueue.size(), 0u) << "frames after Stop";

    // Clearing pictures first makes the check after the second Open see slots from that Open, not
    // from the first.
    pictures.reset();
    size = frame.Open(pictures, format);
    ASSERT_NE(newestPicture(pictures), nullptr);
    EXPECT_FALSE(frame.IsStopped());
    ASSERT_NE(frame.GetThread(), nullptr);
    EXPECT_EQ(frame.GetThread()->name(), "Gdi Protocol Mgr Thread");
    EXPECT_TRUE(frame.GetThread()->isRunning());
    expectFrameReady(size.width, size.height);
    frame.Stop();
    frame.Close();

    const auto msgs = drainOutbound();
    // Each Open sends its own RecorderStarted, so two in all.
    EXPECT_EQ(statusCount(msgs, codes::status::RecorderStarted), 2);
}

TEST_F(GdiFrameTest, StopWhileTheLoopWaitsEndsWithinOnePeriod) {
    // With a 1000 ms period the loop is most likely waiting when Stop is called, so this measures
    // how fast Stop breaks that wait.
    CConfig::instance().frameRate = "1";  // a 1000 ms period
    GdiFrame frame(CaptureDeps::processWide());
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    const FrameSize size = frame.Open(pictures, format);
    expectFrameReady(size.width, size.height);
    const auto t0 = steady_clock::now();
    frame.Stop();
    // One period plus room for a slow machine; never the 15 s give-up.
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 5000);
    frame.Close();
}

// The frame goes out of scope while its loop runs, without Stop or Close; the destructor alone
// must end the loop so nothing is queued afterwards.
TEST_F(GdiFrameTest, DestroyingARunningSourceStopsItsLoop) {
    {
        GdiFrame frame(CaptureDeps::processWide());
        std::shared_ptr<FrameSlots> pictures;
        int format = 0;
        const FrameSize size = frame.Open(pictures, format);
        expectFrameReady(size.width, size.height);
    }
    drain(encoderQueue);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(encoderQueue.size(), 0u);
}

TEST_F(GdiFrameTest, NoDisplayIsAnUExceptionNamingTheDisplay) {
    // SetUp has already skipped this test when DISPLAY is unset, so getenv is not null here; the
    // value is restored before the last checks so later tests see the real display.
    const std::string saved = std::getenv("DISPLAY");
    ::setenv("DISPLAY", ":99999", 1);
    GdiFrame frame(CaptureDeps::processWide());
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    try {
        frame.Open(pictures, format);
        ADD_FAILURE() << "Open succeeded without a display";
    } catch (const UException& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open display \":99999\""), std::string::npos)
            << e.what();
    }
    ::setenv("DISPLAY", saved.c_str(), 1);
    // A failed Open leaves the source closed and without a thread.
    EXPECT_FALSE(frame.IsOpen());
    EXPECT_EQ(frame.GetThread(), nullptr);
}
