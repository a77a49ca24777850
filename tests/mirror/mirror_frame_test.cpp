// The mirror frame source on a real X server: damaged areas arrive as one
// frame-ready rectangle with the new pixels in the buffer, a still screen posts
// nothing, attach and detach over the source's life, and the three attempts.
#include <gtest/gtest.h>

#include "NewestPicture.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "MirrorFixture.h"
#include "MirrorScreen.h"
#include "common/UException.h"
#include "engine/capture/MirrorFrame.h"
#include "engine/rfb/RfbCursor.h"
#include "platform/DamageMirror.h"

using namespace std::chrono;
namespace mirror = platform::mirror;

namespace {

// Needs a live X display. A frame rate of 15 gives the capture loop a period of about 1000/15 ≈ 67
// ms, which the pointer and still-screen tests count in: 2000 ms is about 30 periods.
class MirrorFrameTest : public MirrorFixture {
protected:
    void SetUp() override {
        MirrorFixture::SetUp();
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs DISPLAY";
        CConfig::instance().frameRate = "15";
    }

    // Frame-readies stop coming: the screen is still.
    void waitStill() {
        // Polls in 250 ms windows until one passes with no frame-ready, giving up after 20
        // windows, that is 5 s.
        for (int i = 0; i < 20 && !frameReadiesWithin(250).empty(); ++i) {
        }
    }

    // Reads a buffer of 4 bytes per pixel with a row stride of width*4, bytes in blue, green, red
    // order: for 0x123456 the bytes are 0x56, 0x34, 0x12, returned as 0x123456.
    static std::uint32_t pixel(const std::uint8_t* buffer, int width, int x, int y) {
        const std::uint8_t* p = buffer + (static_cast<std::size_t>(y) * width + x) * 4;
        return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
    }
};

// The real device with faults put in front of it.
class FaultyMirror : public platform::DamageMirror {
public:
    // Set by each test: the first failMaps map escapes and the first failContexts context
    // creations fail, and each failure uses up one.
    int failMaps = 0;
    int failContexts = 0;
    int mapCalls = 0;

    // While failContexts lasts, returns a zero handle with errno ENXIO; after that, passes the
    // call through to the real device.
    int createContext(const std::string& name) override {
        if (failContexts > 0) {
            --failContexts;
            errno = ENXIO;
            return 0;
        }
        return DamageMirror::createContext(name);
    }
    // Only the map escape is counted and can be made to fail (errno EIO, result 0); every other
    // escape goes straight to the device.
    int escape(int context, int code, std::size_t inSize, const void* in, std::size_t outSize,
               void* out) override {
        if (code == mirror::kEscapeMap) {
            ++mapCalls;
            if (failMaps > 0) {
                --failMaps;
                errno = EIO;
                return 0;
            }
        }
        return DamageMirror::escape(context, code, inSize, in, outSize, out);
    }
};

}  // namespace

TEST_F(MirrorFrameTest, ADamagedRectangleArrivesAsItsFrameReadyWithTheNewPixels) {
    MirrorScreen screen;
    ASSERT_TRUE(screen.ok());
    screen.showFilled(0x000000);

    MirrorFrame frame(CaptureDeps::processWide(), platform::DamageMirror::instance());
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    const FrameSize size = frame.Open(pictures, format);
    ASSERT_NE(newestPicture(pictures), nullptr);
    EXPECT_EQ(format, 0x00022009);
    EXPECT_EQ(size.width, screen.width());
    EXPECT_EQ(size.height, screen.height());

    // Attaching paints the whole desktop into the mirror.
    cmdData d;
    ASSERT_TRUE(nextFrameReady(d)) << CLogger::instance().recentLines();
    EXPECT_EQ(d.origin, 8);
    EXPECT_EQ(d.p1, 0);
    // extent puts the width in the high 16 bits and the height in the low 16 bits: 640x480 gives
    // 640*65536+480 = 41943520.
    EXPECT_EQ(d.p2, extent(size.width, size.height));
    EXPECT_EQ(pixel(newestPicture(pictures), size.width, 500, 500), 0u);
    waitStill();

    // Covers x 100..399 and y 200..349. The first checks test inside corners and the middle; the
    // second test the pixels just outside each edge.
    screen.fillRect(100, 200, 300, 150, 0x123456);
    ASSERT_TRUE(nextFrameReady(d));
    EXPECT_EQ(d.p1, origin(100, 200));
    EXPECT_EQ(d.p2, extent(300, 150));
    for (auto [x, y] : {std::pair{100, 200}, {399, 349}, {250, 275}})
        EXPECT_EQ(pixel(newestPicture(pictures), size.width, x, y), 0x123456u) << x << "," << y;
    for (auto [x, y] : {std::pair{99, 200}, {400, 200}, {100, 199}, {100, 350}})
        EXPECT_EQ(pixel(newestPicture(pictures), size.width, x, y), 0u) << x << "," << y;

    // Two areas damaged together: one frame-ready of their bounding box.
    waitStill();
    // Squares at 10,10 and 100,50, each 10 by 10: their bounding box runs from 10,10 to 110,60, so
    // origin(10,10) and extent(100,50). The pixel 50,30 lies inside the box but between the
    // squares and must stay black, because only the drawn pixels change.
    screen.fillTwo(10, 10, 10, 10, 100, 50, 10, 10, 0xff0000);
    const auto frames = frameReadiesWithin(500);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].p1, origin(10, 10));
    EXPECT_EQ(frames[0].p2, extent(100, 50));
    EXPECT_EQ(pixel(newestPicture(pictures), size.width, 15, 15), 0xff0000u);
    EXPECT_EQ(pixel(newestPicture(pictures), size.width, 105, 55), 0xff0000u);
    EXPECT_EQ(pixel(newestPicture(pictures), size.width, 50, 30), 0u);

    // Stop ends the loop thread before Close detaches, the same order as the other tests.
    frame.Stop();
    frame.Close();
}

TEST_F(MirrorFrameTest, AStillScreenPostsNothingAndCopiesNothing) {
    MirrorScreen screen;
    ASSERT_TRUE(screen.ok());
    screen.showFilled(0x202020);
    MirrorFrame frame(CaptureDeps::processWide(), platform::DamageMirror::instance());
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    frame.Open(pictures, format);
    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));
    waitStill();

    // Snapshots the copy passes, posted frames and pointer reads; two seconds with nothing drawn
    // must leave the first two unchanged.
    const auto passes = platform::DamageMirror::instance().copyPasses();
    const auto posted = frame.Loop().FramesPosted();
    const auto pointerReads = frame.Loop().PointerReads();
    EXPECT_TRUE(frameReadiesWithin(2000).empty());
    EXPECT_EQ(platform::DamageMirror::instance().copyPasses(), passes);
    EXPECT_EQ(frame.Loop().FramesPosted(), posted);
    // A still pointer is only rechecked now and then, not read every period (30 here).
    EXPECT_LE(frame.Loop().PointerReads() - pointerReads, 3u);
    frame.Stop();
    frame.Close();
}

TEST_F(MirrorFrameTest, AMovingPointerIsReadInThePeriodsItMoves) {
    MirrorScreen screen;
    ASSERT_TRUE(screen.ok());
    screen.showFilled(0x202020);
    MirrorFrame frame(CaptureDeps::processWide(), platform::DamageMirror::instance());
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    frame.Open(pictures, format);
    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));
    waitStill();

    // Twenty moves 50 ms apart take about a second; the last goes to 300+19*10, 400+19*5 = 490,
    // 495, which the shared cursor must hold after 200 ms more.
    const auto before = frame.Loop().PointerReads();
    for (int i = 0; i < 20; ++i) {
        screen.movePointer(300 + i * 10, 400 + i * 5);
        std::this_thread::sleep_for(milliseconds(50));
    }
    std::this_thread::sleep_for(milliseconds(200));
    // About one read per 67 ms period of the second of moving.
    EXPECT_GE(frame.Loop().PointerReads() - before, 8u);
    EXPECT_EQ(rfb::RfbCursor::instance().X(), 490);
    EXPECT_EQ(rfb::RfbCursor::instance().Y(), 495);
    frame.Stop();
    frame.Close();
}

TEST_F(MirrorFrameTest, OpenAttachesAndMapsStopKeepsTheBufferCloseDetachesAndOpenAgainWorks) {
    MirrorScreen screen;
    ASSERT_TRUE(screen.ok());
    screen.showFilled(0x00ff00);
    auto& device = platform::DamageMirror::instance();
    platform::MirrorMode primary;
    // primaryMode reports the desktop's own depth; the check below needs the shared display at 24
    // bits.
    ASSERT_TRUE(device.primaryMode(primary));
    // A 24-bit desktop is mirrored at 32 bits: the mirror takes nothing else.
    EXPECT_EQ(primary.bitsPerPixel, 24);

    MirrorFrame frame(CaptureDeps::processWide(), platform::DamageMirror::instance());
    EXPECT_FALSE(frame.IsMapped());
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    const FrameSize size = frame.Open(pictures, format);
    EXPECT_TRUE(frame.IsMapped());
    EXPECT_TRUE(device.attached());
    // After Open: two mapped views, the attach setting at 1 and the forced depth at 32. Close
    // below must put all of them back to 0.
    EXPECT_EQ(device.mappedViews(), 2u);
    EXPECT_EQ(device.setting(mirror::kSettingAttach), 1u);
    EXPECT_EQ(device.setting(mirror::kSettingForcedBpp), 32u);
    EXPECT_NE(frame.GetThread(), nullptr);
    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));

    frame.Stop();
    EXPECT_TRUE(frame.IsStopped());
    EXPECT_EQ(frame.GetThread(), nullptr);
    // Stopped, not closed: the encoder may still read the last picture.
    EXPECT_TRUE(frame.IsMapped());
    EXPECT_EQ(pixel(newestPicture(pictures), size.width, 10, 10), 0x00ff00u);

    frame.Close();
    EXPECT_FALSE(frame.IsMapped());
    EXPECT_FALSE(device.attached());
    EXPECT_EQ(device.mappedViews(), 0u);
    EXPECT_EQ(device.setting(mirror::kSettingAttach), 0u);
    EXPECT_EQ(device.setting(mirror::kSettingForcedBpp), 0u);

    // Clears the first run's commands and messages, so the frame-ready and the status counted next
    // come from the reopen; pictures is reset so Open hands out fresh slots.
    drain(encoderQueue);
    drainOutbound();
    pictures.reset();
    frame.Open(pictures, format);
    ASSERT_NE(newestPicture(pictures), nullptr);
    EXPECT_NE(frame.GetThread(), nullptr);
    ASSERT_TRUE(nextFrameReady(d));
    // The reopen attaches again and first posts the whole screen; the 8x8 fill then posts only its
    // own extent.
    EXPECT_EQ(d.p2, extent(size.width, size.height));
    screen.fillRect(0, 0, 8, 8, 0x0000ff);
    ASSERT_TRUE(nextFrameReady(d));
    EXPECT_EQ(d.p2, extent(8, 8));
    EXPECT_EQ(pixel(newestPicture(pictures), size.width, 3, 3), 0x0000ffu);
    frame.Stop();
    // drainOutbound returns what has been sent since the earlier drain, so this single
    // recorder-started status belongs to the second Open.
    EXPECT_EQ(statusCount(drainOutbound(), codes::status::RecorderStarted), 1);
    // The destructor closes what Close was not asked to.
}

// One fault setup and what it must leave behind: the thrown message (null for none), how many of
// each log line appear, and how many map escapes were made.
struct AttemptCase {
    const char* name;
    int failMaps;
    int failContexts;
    const char* thrown;  // null: Open succeeds
    int mapLines;        // map failures logged (the last one is thrown instead)
    int contextLines;
    int mapCalls;
};

class Attempts : public MirrorFrameTest, public ::testing::WithParamInterface<AttemptCase> {};

// Open makes up to three attempts. Log lines are counted as differences from counts read first,
// because the log is shared across tests.
TEST_P(Attempts, ThreeAttemptsThenTheLastFailure) {
    const AttemptCase c = GetParam();
    const std::string mapLine =
        "Unable to connect to mirror driver(1). Pipe Map failed with error 0. LastError = " +
        std::to_string(EIO);
    const std::string contextLine = "Unable to connect to mirror driver. CreateDC failed: 0x6";
    const int mapBefore = logCount(mapLine), contextBefore = logCount(contextLine);

    // The device outlives the inner scope, so its state can still be checked after the frame's
    // destructor has run.
    FaultyMirror device;
    device.failMaps = c.failMaps;
    device.failContexts = c.failContexts;
    {
        MirrorFrame frame(CaptureDeps::processWide(), device);
        std::shared_ptr<FrameSlots> pictures;
        int format = 0;
        if (c.thrown) {
            try {
                frame.Open(pictures, format);
                ADD_FAILURE() << "Open did not throw";
            } catch (const UException& e) {
                EXPECT_EQ(std::string(e.what()), c.thrown);
            }
            EXPECT_FALSE(frame.IsMapped());
            EXPECT_EQ(frame.GetThread(), nullptr);
        } else {
            try {
                frame.Open(pictures, format);
            } catch (const UException& e) {
                FAIL() << e.what() << "\n" << CLogger::instance().recentLines();
            }
            EXPECT_TRUE(frame.IsMapped());
            EXPECT_TRUE(device.attached());
            frame.Stop();
            frame.Close();
        }
    }
    // However Open ended, the frame leaves no mirror attached behind it.
    EXPECT_FALSE(device.attached());
    EXPECT_EQ(device.mappedViews(), 0u);
    EXPECT_EQ(device.mapCalls, c.mapCalls) << CLogger::instance().recentLines();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(logCount(mapLine) - mapBefore, c.mapLines);
    EXPECT_EQ(logCount(contextLine) - contextBefore, c.contextLines);
}

// MapFailsTwice: two maps fail and are logged, and the third succeeds, so 3 calls. MapFailsThrice:
// all three fail; the first two are logged and the third is thrown. ContextFailsThrice: no context
// is ever made, so no map is tried and the load message is thrown.
INSTANTIATE_TEST_SUITE_P(
    Cases, Attempts,
    ::testing::Values(
        AttemptCase{"FirstTime", 0, 0, nullptr, 0, 0, 1},
        AttemptCase{"MapFailsTwice", 2, 0, nullptr, 2, 0, 3},
        AttemptCase{"MapFailsThrice", 3, 0,
                    "Unable to connect to mirror driver(1). Pipe Map failed with error 0. LastError = 5",
                    2, 0, 3},
        AttemptCase{"ContextFailsOnce", 0, 1, nullptr, 0, 1, 1},
        AttemptCase{"ContextFailsThrice", 0, 3, "Unable to load mirror driver.", 0, 3, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// With the removal marker, Open reports the device missing, yet the devices are still listed in
// the log. The found line appears only once setInstalled(true) has deleted the marker and
// DevicePresent runs again.
TEST_F(MirrorFrameTest, ARemovedMirrorIsNotFoundAfterEveryDeviceIsListed) {
    const std::string listed = "Display devices in enum: ";
    const std::string found = "Found display device DemoForge Mirage Driver : DamageMirror";
    ASSERT_TRUE(platform::DamageMirror::setInstalled(false));
    int listedBefore = logCount(listed);
    const int foundBefore = logCount(found);
    {
        MirrorFrame frame(CaptureDeps::processWide(), platform::DamageMirror::instance());
        std::shared_ptr<FrameSlots> pictures;
        int format = 0;
        try {
            frame.Open(pictures, format);
            ADD_FAILURE() << "Open did not throw";
        } catch (const UException& e) {
            EXPECT_EQ(std::string(e.what()), "Mirror driver not found.");
        }
        EXPECT_FALSE(MirrorFrame::DevicePresent(platform::DamageMirror::instance()));
        std::string why;
        EXPECT_FALSE(platform::DamageMirror::instance().installed(&why));
        EXPECT_NE(why.find("removed"), std::string::npos) << why;
    }
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_GE(logCount(listed) - listedBefore, 1);
    EXPECT_EQ(logCount(found) - foundBefore, 0);

    // Put back by the installer: present again, the check says where it is.
    ASSERT_TRUE(platform::DamageMirror::setInstalled(true));
    EXPECT_TRUE(MirrorFrame::DevicePresent(platform::DamageMirror::instance()));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(logCount(found) - foundBefore, 1);
}

// A display name on another host is refused before any enumeration, so the listing line count must
// not change.
TEST_F(MirrorFrameTest, ARemoteDisplayIsRefusedBeforeAnyDeviceIsListed) {
    const std::string listed = "Display devices in enum: ";
    const int before = logCount(listed);
    platform::DamageMirror remote("otherhost:0");
    MirrorFrame frame(CaptureDeps::processWide(), remote);
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    try {
        frame.Open(pictures, format);
        ADD_FAILURE() << "Open did not throw";
    } catch (const UException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Running in a Remote Desktop session. Can't operate in this environment.");
    }
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(logCount(listed), before);
}
