// Windows marked to stay out of recordings (the recorder's bars) on a real X
// server: both screen sources show what lies beneath them, windows stacked
// above them stay, and a marked window that moves uncovers what it hid.
#include <gtest/gtest.h>

#include "NewestPicture.h"

#include <chrono>
#include <thread>

#include "MirrorFixture.h"
#include "StackedWindows.h"
#include "engine/capture/MirrorFrame.h"
#include "platform/ScreenGrabber.h"

namespace {

constexpr std::uint32_t kBlue = 0x2040c0, kRed = 0xe01010, kGreen = 0x10c020, kYellow = 0xe0e020;

std::uint32_t pixelOf(const std::uint8_t* buffer, int width, int x, int y) {
    const std::uint8_t* p = buffer + (static_cast<std::size_t>(y) * width + x) * 4;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

class NoCaptureTest : public MirrorFixture {
protected:
    void SetUp() override {
        MirrorFixture::SetUp();
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs DISPLAY";
        CConfig::instance().frameRate = "15";
    }
};

TEST_F(NoCaptureTest, TheScreenCopyShowsWhatLiesBeneathAMarkedWindow) {
    platform::ScreenGrabber grabber;
    if (!grabber.leavesOutMarkedWindows()) GTEST_SKIP() << "the X server has no XComposite";
    const platform::DisplayRect rect = grabber.primaryRect();
    grabber.open(rect);
    StackedWindows windows;
    ASSERT_TRUE(windows.ok());
    const int below = windows.add(200, 200, 300, 200, kBlue, false);
    const int bar = windows.add(250, 250, 100, 80, kRed, true);
    windows.add(320, 300, 100, 100, kGreen, false);  // above the bar, partly over it
    ASSERT_EQ(windows.screenPixel(260, 260), kRed) << "the marked window is not on the screen";

    ASSERT_TRUE(grabber.grab());
    EXPECT_EQ(grabber.noCaptureWindows(), 1);
    const auto at = [&](int x, int y) { return pixelOf(grabber.data(), rect.width, x - rect.x, y - rect.y); };
    // Table: where, what the picture shows there.
    const struct {
        int x, y;
        std::uint32_t rgb;
    } cases[] = {
        {260, 260, kBlue},   // inside the bar, over the window below
        {250, 329, kBlue},   // the bar's bottom-left corner
        {330, 310, kGreen},  // the bar's part under the window above it
        {210, 210, kBlue},   // the window below, beside the bar
        {600, 600, 0},       // the backdrop
    };
    for (const auto& c : cases) EXPECT_EQ(at(c.x, c.y), c.rgb) << c.x << "," << c.y;

    // The covered part of the window below changes: the next picture has it.
    windows.fill(below, kYellow);
    ASSERT_TRUE(grabber.grab());
    EXPECT_EQ(at(260, 260), kYellow);

    // The bar moves onto the backdrop: its old place shows the window below again.
    windows.move(bar, 600, 500);
    ASSERT_TRUE(grabber.grab());
    EXPECT_EQ(at(260, 260), kYellow);
    EXPECT_EQ(at(610, 510), 0u);
    EXPECT_EQ(windows.screenPixel(610, 510), kRed);
}

TEST_F(NoCaptureTest, TheMirrorShowsWhatLiesBeneathAMarkedWindowAndFollowsItsChanges) {
    StackedWindows windows;
    ASSERT_TRUE(windows.ok());
    const int below = windows.add(200, 200, 300, 200, kBlue, false);
    windows.add(250, 250, 100, 80, kRed, true);
    // A small window wholly under the bar: its changes damage nothing on the screen.
    const int hidden = windows.add(270, 270, 20, 20, kGreen, false);
    const int bar2 = windows.add(260, 260, 60, 50, kRed, true);
    (void)bar2;
    (void)below;

    MirrorFrame frame(CaptureDeps::processWide(), platform::DamageMirror::instance());
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    const FrameSize size = frame.Open(pictures, format);
    ASSERT_NE(newestPicture(pictures), nullptr);
    cmdData d;
    ASSERT_TRUE(nextFrameReady(d)) << CLogger::instance().recentLines();
    const auto at = [&](int x, int y) { return pixelOf(newestPicture(pictures), size.width, x, y); };
    auto waitFor = [&](int x, int y, std::uint32_t rgb) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (at(x, y) == rgb) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    EXPECT_TRUE(waitFor(255, 255, kBlue)) << std::hex << at(255, 255);
    EXPECT_TRUE(waitFor(280, 280, kGreen)) << std::hex << at(280, 280);
    windows.fill(hidden, kYellow);
    EXPECT_TRUE(waitFor(280, 280, kYellow)) << "a change under the bar never reached the mirror: " << std::hex
                                            << at(280, 280);
    frame.Stop();
    frame.Close();
}

}  // namespace
