// The capture methods give the same pictures: a still scene recorded losslessly
// through the VNC source (a local x11vnc the engine starts) equals the same scene
// recorded through the screen copy (the branding corner aside), and the mirror
// fallback rules hold.
#include <unistd.h>

#include "ColourWindow.h"
#include "RecordFixture.h"

namespace rectest {
namespace {

class CaptureMethodTest : public RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Lossless, unscaled: the region is exactly the recording size.
        cfg_->alternateEncoding = true;
        cfg_->compression = "lossless";
        cfg_->recordMouseHalo = false;
        cfg_->frameRate = "5";
        cfg_->recWidth = 640;
        cfg_->recHeight = 480;
        // A port of this test's own: parallel tests must not meet each other's server.
        cfg_->portNumber = 20000 + static_cast<int>(::getpid() % 20000);
    }

    // Records two seconds of the still scene with the method; the picture at 1 s.
    std::string recordStill(const std::string& method) {
        cfg_->frameMode = method;
        saveSettings();
        const std::string out = root + "/" + method + ".avi";
        auto r = lumoraRecord({"--seconds", "2", "--no-audio", "--region", "0,0,640,480",
                               "--frame-mode", method, "-o", out});
        EXPECT_EQ(r.exitCode, 0) << r.err << engineLog();
        return decodeFrame(out, 1.0);
    }
};

TEST_F(CaptureMethodTest, VncRecordingEqualsTheScreenCopyPixelForPixel) {
    if (::access("/usr/bin/x11vnc", X_OK) != 0) GTEST_SKIP() << "x11vnc is not installed";
    ColourWindow back(0, 0, 1920, 1080, 0x204060);
    ColourWindow a(40, 30, 200, 150, 0xFF0000);
    ColourWindow b(300, 100, 250, 300, 0x00FF80);
    ColourWindow c(100, 320, 120, 120, 0xFFFF00);
    ASSERT_TRUE(back.ok() && a.ok() && b.ok() && c.ok());
    // The pointer stays out of the recorded region: the two methods see its shape
    // through different channels.
    proctest::run({"xdotool", "mousemove", "1900", "1070"});

    const std::string screen = recordStill("gdi");
    const std::string vnc = recordStill("vnc");
    ASSERT_EQ(screen.size(), 640u * 480u * 3u);
    ASSERT_EQ(vnc.size(), screen.size());
    std::size_t differ = 0;
    std::string where;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == vnc[i] || inBrandingCorner(i / 3 % 640, i / 3 / 640, 640, 480)) continue;
        if (++differ <= 8) {
            const std::size_t px = i / 3;
            where += " (" + std::to_string(px % 640) + "," + std::to_string(px / 640) + ": " +
                     std::to_string(static_cast<unsigned char>(screen[i])) + " vs " +
                     std::to_string(static_cast<unsigned char>(vnc[i])) + ")";
        }
    }
    EXPECT_EQ(differ, 0u) << "first differences (x,y: screen vs vnc):" << where;
    // And the scene is really there (not two blank pictures).
    const std::size_t redPixel = (60 * 640 + 100) * 3;
    EXPECT_EQ(static_cast<unsigned char>(vnc[redPixel]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(vnc[redPixel + 1]), 0x00);
}

TEST_F(CaptureMethodTest, MirrorRecordingEqualsTheScreenCopyPixelForPixel) {
    ColourWindow back(0, 0, 1920, 1080, 0x604020);
    ColourWindow a(10, 10, 300, 200, 0x0000FF);
    ColourWindow b(320, 240, 300, 220, 0xFF00FF);
    ASSERT_TRUE(back.ok() && a.ok() && b.ok());
    proctest::run({"xdotool", "mousemove", "1900", "1070"});

    const std::string screen = recordStill("gdi");
    const std::string mirror = recordStill("mirror");
    ASSERT_EQ(screen.size(), 640u * 480u * 3u);
    ASSERT_EQ(mirror.size(), screen.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < screen.size(); ++i)
        if (screen[i] != mirror[i] && !inBrandingCorner(i / 3 % 640, i / 3 / 640, 640, 480)) ++differ;
    EXPECT_EQ(differ, 0u);
    // The mirror was used, not the fallback.
    EXPECT_EQ(engineLog().find("Can't find Mirror Driver"), std::string::npos);
    const std::size_t bluePixel = (100 * 640 + 100) * 3;
    EXPECT_EQ(static_cast<unsigned char>(mirror[bluePixel + 2]), 0xFF);
}

}  // namespace
}  // namespace rectest
