// Where the encoder puts the region in the output, the position map, the region
// a client sends cut down to the screen, and the branding text's pixels.
#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H

#include <map>
#include <vector>

#include "engine/media/EncoderThread.h"
#include "platform/TextRaster.h"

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

// FreeType's own rendering of the branding text, glyph by glyph at their pen
// positions, in the font fontconfig gives for Arial at 8 points on 96 dpi.
struct FreeTypeLine {
    int ascent = 0;
    std::map<std::pair<int, int>, int> coverage;  // (x, y) -> 0..255
};

FreeTypeLine renderWithFreeType(const std::string& fontFile, const std::string& text) {
    FreeTypeLine line;
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return line;
    if (FT_New_Face(lib, fontFile.c_str(), 0, &face) == 0) {
        FT_Set_Char_Size(face, 0, 8 * 64, 96, 96);
        line.ascent = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
        long pen = 0;
        for (unsigned char c : text) {
            if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
            const FT_GlyphSlot g = face->glyph;
            for (unsigned y = 0; y < g->bitmap.rows; ++y)
                for (unsigned x = 0; x < g->bitmap.width; ++x) {
                    const int v = g->bitmap.buffer[y * static_cast<unsigned>(g->bitmap.pitch) + x];
                    if (!v) continue;
                    auto& cell = line.coverage[{static_cast<int>((pen >> 6) + g->bitmap_left + static_cast<int>(x)),
                                                line.ascent - g->bitmap_top + static_cast<int>(y)}];
                    cell = std::max(cell, v);
                }
            pen += g->advance.x;
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return line;
}

TEST(EncoderGeometry, BrandingTextIsFreeTypesRenderingBlendedAtItsPlace) {
    const platform::TextMask mask = platform::renderText("Arial", 8, "x");
    if (mask.fontFile.empty()) GTEST_SKIP() << "no font for Arial (fonts-liberation)";
    const std::string text = "www.lumora.net";
    const int w = 160, h = 40, stride = w * 3;
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(stride) * h, 0xFF);
    const int ox = 20, oy = 10;
    EncoderThread::DrawText(pic.data(), w, h, stride, ox, oy, text, 0x00, 0x80, 0x00, 0xE0);

    const FreeTypeLine want = renderWithFreeType(mask.fontFile, text);
    ASSERT_FALSE(want.coverage.empty());
    long mismatches = 0, inked = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto it = want.coverage.find({x - ox, y - oy});
            const int cov = it == want.coverage.end() ? 0 : it->second;
            const int a = (cov * 0xE0 + 127) / 255;
            const std::uint8_t* p = &pic[static_cast<std::size_t>(y) * stride + x * 3];
            const int blue = (0x00 * a + 0xFF * (255 - a) + 127) / 255;
            const int green = (0x80 * a + 0xFF * (255 - a) + 127) / 255;
            if (p[0] != blue || p[1] != green || p[2] != blue) ++mismatches;
            if (a > 128) ++inked;
        }
    EXPECT_EQ(mismatches, 0);
    // Real glyphs, antialiased: a good number of solid pixels and some in between.
    EXPECT_GT(inked, 40);
    const auto area = EncoderThread::TextArea(ox, oy, text);
    EXPECT_EQ(area.left, ox);
    EXPECT_EQ(area.top, oy);
    EXPECT_GT(area.width, 60);
    EXPECT_LE(area.height, 16);

    // Text running off the picture is cut, never written outside it.
    EncoderThread::DrawText(pic.data(), w, h, stride, 150, 35, text, 0, 255, 0, 255);
    EncoderThread::DrawText(pic.data(), w, h, stride, -40, -6, text, 0, 255, 0, 255);
    SUCCEED();
}

}  // namespace
