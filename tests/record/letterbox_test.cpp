// A 16:9 screen recorded into a 4:3 picture with the default settings keeps its
// shape: a square stays square, with black bars above and below.
#include "ColourWindow.h"
#include "RecordFixture.h"

namespace rectest {
namespace {

constexpr int kWidth = 640, kHeight = 480;

class LetterboxTest : public RecordTest {};

TEST_F(LetterboxTest, SixteenByNineScreenIntoFourByThreeIsLetterboxed) {
    // What a fresh installation has (the fixture turns it off for the older tests).
    cfg_->preserveScaleRatio = CConfig(CConfig::Program::Recorder).preserveScaleRatio;
    ASSERT_TRUE(cfg_->preserveScaleRatio);
    cfg_->compression = "lossless";
    cfg_->alternateEncoding = false;
    cfg_->recWidth = kWidth;
    cfg_->recHeight = kHeight;
    cfg_->recordMouseHalo = false;
    cfg_->recordPositionMap = false;
    saveSettings();
    ColourWindow screen(0, 0, 1920, 1080, 0x0000FF);
    ColourWindow square(810, 390, 300, 300, 0xFFFFFF);
    ASSERT_TRUE(screen.ok() && square.ok());
    ASSERT_TRUE(warpPointer(100, 900));

    const std::string out = root + "/aspect.flv";
    auto r = lumoraRecord({"--seconds", "3", "--no-audio", "--frame-mode", "gdi", "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err << engineLog();
    const std::string frame = decodeFrame(out, 2.0);
    ASSERT_EQ(frame.size(), static_cast<std::size_t>(kWidth) * kHeight * 3);
    auto px = [&](int x, int y) {
        return reinterpret_cast<const unsigned char*>(frame.data()) + (static_cast<std::size_t>(y) * kWidth + x) * 3;
    };

    // The square's extent: a third of its 300 pixels both ways (searched around the
    // middle: the white pointer sits far off in the bottom left).
    int left = kWidth, right = -1, top = kHeight, bottom = -1;
    for (int y = 120; y < 360; ++y)
        for (int x = 160; x < 480; ++x) {
            const unsigned char* p = px(x, y);
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
        }
    ASSERT_GE(right, 0) << "no square in the picture";
    const int w = right - left + 1, h = bottom - top + 1;
    EXPECT_NEAR(w, 100, 2);
    EXPECT_NEAR(h, 100, 2) << "the square is stretched: " << w << " x " << h;
    EXPECT_NEAR(left, 270, 2);
    EXPECT_NEAR(top, 60 + 130, 2);

    // Bars: 60 black rows above and below; the screen's blue in between.
    for (int y : {0, 30, 58, 421, 450, 479})
        for (int x : {5, 320, 635}) {
            const unsigned char* p = px(x, y);
            EXPECT_LT(p[0] + p[1] + p[2], 30) << x << "," << y;
        }
    for (int y : {62, 240, 417}) {
        const unsigned char* p = px(20, y);
        EXPECT_GT(p[2], 200) << "no screen at row " << y;
    }
}

}  // namespace
}  // namespace rectest
