// Where the encoder puts the region in the output, the position map, the region
// a client sends cut down to the screen, and the branding text's pixels.
#include <gtest/gtest.h>

#include <vector>

#include "engine/media/EncoderThread.h"

namespace {

bool same(const CaptureRect& a, const CaptureRect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

struct DestCase {
    CaptureRect region;
    int outW, outH;
    bool preserve;
    CaptureRect expected;
};

TEST(EncoderGeometry, DestinationKeepsTheRatioOnlyWhenAsked) {
    const DestCase cases[] = {
        // Wider region: full width, bars above and below.
        {{0, 0, 1000, 500}, 640, 480, true, {0, 80, 640, 320}},
        // Taller region: full height, bars left and right.
        {{10, 10, 500, 1000}, 640, 480, true, {200, 0, 240, 480}},
        // Same ratio: the whole output.
        {{0, 0, 1280, 960}, 640, 480, true, {0, 0, 640, 480}},
        // Not asked: stretched over the whole output.
        {{0, 0, 1000, 500}, 640, 480, false, {0, 0, 640, 480}},
        // Halves are dropped: 480 * 333 / 1000 = 159.84.
        {{0, 0, 1000, 333}, 480, 480, true, {0, 160, 480, 159}},
    };
    for (const auto& c : cases) {
        const CaptureRect d = EncoderThread::Destination(c.region, c.outW, c.outH, c.preserve);
        EXPECT_TRUE(same(d, c.expected)) << c.region.width << "x" << c.region.height << " -> " << d.left
                                         << "," << d.top << " " << d.width << "x" << d.height;
    }
}

TEST(EncoderGeometry, ARegionFromTheClientIsCutToTheScreen) {
    struct Case {
        CaptureRect in, expected;
    } cases[] = {
        {{100, 100, 800, 600}, {100, 100, 800, 600}},
        {{0, 0, 0, 0}, {0, 0, 1920, 1080}},              // none set: the whole screen
        {{-50, -20, 200, 100}, {0, 0, 150, 80}},         // left of and above the screen
        {{1800, 1000, 400, 400}, {1800, 1000, 120, 80}}, // past the right and bottom
        {{5000, 5000, 10, 10}, {1919, 1079, 1, 1}},      // entirely outside
        {{10, 10, 2147483647, 2147483647}, {10, 10, 1910, 1070}},
    };
    for (const auto& c : cases) {
        const CaptureRect r = EncoderThread::ClampRegion(c.in, 1920, 1080);
        EXPECT_TRUE(same(r, c.expected))
            << c.in.left << "," << c.in.top << " " << c.in.width << "x" << c.in.height << " -> " << r.left
            << "," << r.top << " " << r.width << "x" << r.height;
    }
}

TEST(EncoderGeometry, PositionMapShowsAZoomedRegionAndNothingForTheWholeScreen) {
    const auto whole = EncoderThread::MapFor({0, 0, 1920, 1080}, 1920, 1080, 640, 480);
    EXPECT_FALSE(whole.draw);

    const auto quarter = EncoderThread::MapFor({960, 540, 960, 540}, 1920, 1080, 640, 480);
    EXPECT_TRUE(quarter.draw);
    EXPECT_TRUE(same(quarter.outer, {590, 10, 40, 22}));
    // Right half, lower half of the map; a frame one pixel inside its size.
    EXPECT_TRUE(same(quarter.inner, {610, 21, 19, 10}))
        << quarter.inner.left << "," << quarter.inner.top << " " << quarter.inner.width << "x"
        << quarter.inner.height;
}

TEST(EncoderGeometry, BrandingTextIsDrawnBlendedAndClipped) {
    const int w = 20, h = 10, stride = w * 3;
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(stride) * h, 0);
    // "l": its first row is .XX.. at x 1-2.
    EncoderThread::DrawText(pic.data(), w, h, stride, 0, 0, "l", 0x00, 0x80, 0x00, 0xE0);
    auto at = [&](int x, int y) { return &pic[static_cast<std::size_t>(y) * stride + x * 3]; };
    EXPECT_EQ(at(1, 0)[1], (0x80 * 0xE0 + 127) / 255);
    EXPECT_EQ(at(1, 0)[0], 0);
    EXPECT_EQ(at(0, 0)[1], 0);
    EXPECT_EQ(at(3, 0)[1], 0);
    // Text running off the picture is cut, never written outside it.
    EncoderThread::DrawText(pic.data(), w, h, stride, 15, 7, "www.lumora.net", 0, 255, 0, 255);
    EncoderThread::DrawText(pic.data(), w, h, stride, -8, -3, "mm", 0, 255, 0, 255);
    SUCCEED();
}

}  // namespace
