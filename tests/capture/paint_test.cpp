// Drawing the pointer into the output picture: placement, the 70 % floor, alpha
// blending, the blue quarters while a button is held, clipping to the
// destination and putting back what the pointer covered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "CaptureFixture.h"
#include "engine/capture/CursorPainter.h"

namespace {

// ref() describes the pixels with rows exactly w * bpp bytes apart.
struct Picture {
    int w, h, bpp;
    std::vector<std::uint8_t> px;
    PictureRef ref() { return {px.data(), w, h, w * bpp, bpp}; }
};

// Byte i is (i * 37 + i / 7) & 0xff so neighbouring bytes differ; byte 7 is 259 + 1 = 260, cut to
// 4.
Picture patterned(int w, int h, int bpp) {
    Picture p{w, h, bpp, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * bpp)};
    for (std::size_t i = 0; i < p.px.size(); ++i)
        p.px[i] = static_cast<std::uint8_t>((i * 37 + i / 7) & 0xff);
    return p;
}

// The drawing rule, written out pixel by pixel over the whole pointer image.
void referenceDraw(Picture& pic, const rfb::RfbCursor& c, const std::uint8_t* img, int imgW,
                   int regionLeft, int regionTop, double sx, double sy, CaptureRect dest,
                   bool leftDown, bool rightDown) {
    // Only sx sets the pointer's size: it is held to 0.7 to 1, so 1/3 and 0.5 draw at 0.7, 0.8 at
    // 0.8 and a 2x zoom at 1; sy only moves it.
    const double s = std::min(1.0, std::max(0.7, sx));
    // Sizes round half up: 32 * 0.7 = 22.4 gives 22 and 32 * 0.8 = 25.6 gives 26, the savedW
    // values in the table.
    const int w = static_cast<int>(std::floor(c.Width() * s + 0.5));
    const int h = static_cast<int>(std::floor(c.Height() * s + 0.5));
    // The corner is the pointer's offset into the region scaled to the picture, less the hotspot
    // plus offset at pointer scale, moved by the destination's corner; in ZoomedIn (500 - 400) * 2
    // = 200 before that subtraction.
    const int x0 = dest.left + static_cast<int>((c.X() - regionLeft) * sx - (c.HotX() + c.OffsetX()) * s + 0.5);
    const int y0 = dest.top + static_cast<int>((c.Y() - regionTop) * sy - (c.HotY() + c.OffsetY()) * s + 0.5);
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            const int X = x0 + col, Y = y0 + row;
            // Pixels outside the destination or the picture are skipped, so clipping changes
            // nothing else.
            if (X < dest.left || X >= dest.left + dest.width || Y < dest.top || Y >= dest.top + dest.height)
                continue;
            if (X < 0 || X >= pic.w || Y < 0 || Y >= pic.h) continue;
            // Source rows step by imgW, the width of whichever image imageFor chose, which may
            // differ from the drawn width.
            const std::uint8_t* src = img + (static_cast<std::size_t>(row) * imgW + col) * 4;
            std::uint8_t* d = &pic.px[(static_cast<std::size_t>(Y) * pic.w + X) * pic.bpp];
            const int A = src[3];
            // Alpha 255 copies; while shrunk, 253 is copied as opaque too.
            if (A == 255 || (s < 1.0 && A == 253)) {
                d[0] = src[0], d[1] = src[1], d[2] = src[2];
            } else if (A > 1) {
                const double a = A / 255.0;
                // While a button is held, the top half of the left (col < w / 2) or right (col > w
                // / 2) columns blends pure blue instead of the image; with w = 32 that is columns
                // 0 to 15 and 17 to 31, column 16 in neither. Opaque pixels keep their own colour.
                const bool quarter = row < h / 2 && ((leftDown && col < w / 2) || (rightDown && col > w / 2));
                const int b0 = quarter ? 255 : src[0], g0 = quarter ? 0 : src[1], r0 = quarter ? 0 : src[2];
                // Only bytes 0 to 2 (blue, green, red) are written; a fourth byte stays as it was.
                d[0] = static_cast<std::uint8_t>(std::floor(b0 * a + d[0] * (1 - a)));
                d[1] = static_cast<std::uint8_t>(std::floor(g0 * a + d[1] * (1 - a)));
                d[2] = static_cast<std::uint8_t>(std::floor(r0 * a + d[2] * (1 - a)));
            }
        }
}

// Compares byte by byte over a's size, naming the first differing pixel, its byte and both values.
long differences(const Picture& a, const Picture& b, std::string& first) {
    long n = 0;
    for (std::size_t i = 0; i < a.px.size(); ++i)
        if (a.px[i] != b.px[i] && n++ == 0) {
            const std::size_t p = i / static_cast<std::size_t>(a.bpp);
            first = "(" + std::to_string(p % a.w) + "," + std::to_string(p / a.w) + ") byte " +
                    std::to_string(i % a.bpp) + ": " + std::to_string(a.px[i]) + " vs " +
                    std::to_string(b.px[i]);
        }
    return n;
}

class PaintTest : public CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        // Every test shares this setup: halo on, the fixture's queues, and the 32 x 32 shape
        // below.
        painter.Cursor().SetHalo(true);
        painter.Cursor().SetQueues(&mainQueue, &encoderQueue);
        // A 32 x 32 arrow-like block with the halo around it.
        std::vector<std::uint8_t> colour(32 * 32 * 4), mask(4 * 32, 0);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                std::uint8_t* p = &colour[(y * 32 + x) * 4];
                p[0] = static_cast<std::uint8_t>(x * 8), p[1] = static_cast<std::uint8_t>(y * 8), p[2] = 30;
                // The mask has 4 bytes, 32 bits, per row, highest bit first; bits are set where x
                // < 12, y < 19 and x <= y, a triangle. At (9, 10): byte 1, bit 0x80 >> 1 = 0x40.
                if (x < 12 && y < 19 && x <= y) mask[y * 4 + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
        painter.Cursor().SetCursorShape(0, 0, 32, 32, colour.data(), mask.data());
    }

    // Picks the image the reference draws from: the full one when the held scale is 1, else the
    // scaled one, with its width for row stepping.
    const std::uint8_t* imageFor(double sx, int& imgW) {
        rfb::RfbCursor& c = painter.Cursor();
        if (std::clamp(sx, 0.7, 1.0) == 1.0) {
            imgW = c.Width();
            return c.Image();
        }
        imgW = c.ScaledWidth();
        return c.ScaledImage();
    }

    CursorPainter painter;
};

struct DrawCase {
    const char* name;
    int picW, picH, bpp;
    int regionLeft, regionTop;
    double sx, sy;
    CaptureRect dest;
    // The pointer's screen position, and which buttons are held.
    int px, py;
    bool left, right;
    int savedW, savedH;  // the covered area: the drawn size, clipped
};

class DrawCases : public PaintTest, public ::testing::WithParamInterface<DrawCase> {};

}  // namespace

TEST_P(DrawCases, MatchesTheReferenceDrawing) {
    const DrawCase c = GetParam();
    painter.Cursor().SetCursorPosition(c.px, c.py);
    Picture pic = patterned(c.picW, c.picH, c.bpp);
    Picture want = pic;
    // The true argument marks a newly composed picture, with nothing to put back.
    painter.DrawCursor(c.regionLeft, c.regionTop, c.sx, c.sy, true, c.dest, pic.ref(), c.left, c.right);
    int imgW = 0;
    const std::uint8_t* img = imageFor(c.sx, imgW);
    referenceDraw(want, painter.Cursor(), img, imgW, c.regionLeft, c.regionTop, c.sx, c.sy, c.dest,
                  c.left, c.right);
    std::string first;
    EXPECT_EQ(differences(pic, want, first), 0) << first;
    // SavedArea is what the painter saved before drawing, here the drawn size clipped.
    const CaptureRect saved = painter.SavedArea();
    EXPECT_EQ(saved.width, c.savedW);
    EXPECT_EQ(saved.height, c.savedH);
}

// The encoder draws the pointer on a copy of just the area it covers (Area), with the
// destination moved by that area's corner: the pixels must be those of a drawing on
// the whole picture.
TEST_P(DrawCases, ThroughAPatchOfItsAreaGivesTheSamePixels) {
    const DrawCase c = GetParam();
    painter.Cursor().SetCursorPosition(c.px, c.py);
    const Picture original = patterned(c.picW, c.picH, c.bpp);
    Picture whole = original;
    painter.DrawCursor(c.regionLeft, c.regionTop, c.sx, c.sy, true, c.dest, whole.ref(), c.left, c.right);
    // Area, asked without drawing, must be the very rectangle DrawCursor saved.
    const CaptureRect area = painter.Area(c.regionLeft, c.regionTop, c.sx, c.sy, c.dest, c.picW, c.picH);
    const CaptureRect saved = painter.SavedArea();
    EXPECT_EQ(area.left, saved.left);
    EXPECT_EQ(area.top, saved.top);
    EXPECT_EQ(area.width, saved.width);
    EXPECT_EQ(area.height, saved.height);

    // One pixel of margin, as an aligned patch may have.
    const int l = std::max(area.left - 1, 0), t = std::max(area.top - 1, 0);
    const int r = std::min(area.left + area.width + 1, c.picW), b = std::min(area.top + area.height + 1, c.picH);
    Picture patch{r - l, b - t, c.bpp, {}};
    for (int y = t; y < b; ++y) {
        const auto* row = &original.px[(static_cast<std::size_t>(y) * c.picW + l) * c.bpp];
        patch.px.insert(patch.px.end(), row, row + static_cast<std::size_t>(r - l) * c.bpp);
    }
    // Moving the destination by the patch's corner puts the pointer on the same pixels in patch
    // coordinates; the region and scale stay unchanged.
    const CaptureRect shifted{c.dest.left - l, c.dest.top - t, c.dest.width, c.dest.height};
    painter.DrawCursor(c.regionLeft, c.regionTop, c.sx, c.sy, true, shifted, patch.ref(), c.left, c.right);
    Picture merged = original;
    // The drawn patch is copied back into the untouched original, row by row.
    for (int y = t; y < b; ++y)
        std::copy_n(&patch.px[static_cast<std::size_t>(y - t) * patch.w * c.bpp], static_cast<std::size_t>(r - l) * c.bpp,
                    &merged.px[(static_cast<std::size_t>(y) * c.picW + l) * c.bpp]);
    std::string first;
    EXPECT_EQ(differences(merged, whole, first), 0) << first;
}

TEST_F(PaintTest, NothingToCoverWithoutAShapeOrOutsideTheDestination) {
    CursorPainter blank;
    // With no shape, or a pointer right of the picture, Area gives zero width.
    EXPECT_EQ(blank.Area(0, 0, 1.0, 1.0, {0, 0, 320, 240}, 320, 240).width, 0);
    painter.Cursor().SetCursorPosition(500, 100);  // right of a 320-pixel picture
    EXPECT_EQ(painter.Area(0, 0, 1.0, 1.0, {0, 0, 320, 240}, 320, 240).width, 0);
}

// savedW and savedH follow the size rule: 22 at 70 %, 26 at 80 %, 32 at full size or zoomed; the
// clipped cases keep only the part inside the destination, 20 columns at the right edge and 27
// rows below the letterbox top.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrawCases,
    ::testing::Values(
        DrawCase{"OwnSize", 320, 240, 3, 0, 0, 1.0, 1.0, {0, 0, 320, 240}, 100, 80, false, false, 32, 32},
        // 1920 x 1080 into 640 x 480: a third, drawn at 70 %.
        DrawCase{"ShrunkToSeventyPercent", 640, 480, 3, 0, 0, 1.0 / 3, 480.0 / 1080, {0, 0, 640, 480},
                 960, 540, false, false, 22, 22},
        DrawCase{"HalfScaleStillSeventy", 640, 480, 3, 0, 0, 0.5, 0.5, {0, 0, 640, 480}, 300, 200,
                 false, false, 22, 22},
        DrawCase{"EightyPercent", 640, 480, 3, 0, 0, 0.8, 0.8, {0, 0, 640, 480}, 300, 200, false,
                 false, 26, 26},
        // A zoomed region: the pointer keeps its own size.
        DrawCase{"ZoomedIn", 640, 480, 3, 400, 300, 2.0, 2.0, {0, 0, 640, 480}, 500, 380, false,
                 false, 32, 32},
        DrawCase{"LeftButton", 320, 240, 3, 0, 0, 1.0, 1.0, {0, 0, 320, 240}, 100, 80, true, false, 32, 32},
        DrawCase{"RightButton", 320, 240, 3, 0, 0, 1.0, 1.0, {0, 0, 320, 240}, 100, 80, false, true, 32, 32},
        DrawCase{"BothButtonsShrunk", 640, 480, 3, 0, 0, 0.5, 0.5, {0, 0, 640, 480}, 300, 200, true,
                 true, 22, 22},
        DrawCase{"FourBytesAPixel", 320, 240, 4, 0, 0, 1.0, 1.0, {0, 0, 320, 240}, 150, 100, true,
                 false, 32, 32},
        // Letterboxed picture: the pointer half above the destination is cut there.
        DrawCase{"ClippedAtTheDestinationTop", 640, 480, 3, 0, 0, 1.0, 1.0, {0, 80, 640, 320}, 200,
                 0, false, false, 32, 27},
        DrawCase{"ClippedAtTheRightEdge", 320, 240, 3, 0, 0, 1.0, 1.0, {0, 0, 320, 240}, 310, 100,
                 false, false, 20, 32}),
    [](const auto& p) { return std::string(p.param.name); });

// The 32-pixel pointer covers all of the 20 x 10 destination, so SavedArea must be exactly that
// destination.
TEST_F(PaintTest, ClippedPointersTouchNothingOutsideTheDestination) {
    // A 32-pixel pointer in a destination smaller than itself.
    const CaptureRect dest{100, 100, 20, 10};
    painter.Cursor().SetCursorPosition(5, 0);  // drawn from (95, 94)
    Picture pic = patterned(320, 240, 3);
    const Picture before = pic;
    painter.DrawCursor(0, 0, 1.0, 1.0, true, dest, pic.ref(), true, true);
    long changedInside = 0;
    for (int y = 0; y < pic.h; ++y)
        for (int x = 0; x < pic.w; ++x)
            for (int k = 0; k < 3; ++k) {
                const std::size_t i = (static_cast<std::size_t>(y) * pic.w + x) * 3 + k;
                const bool inside = x >= dest.left && x < dest.left + dest.width && y >= dest.top &&
                                    y < dest.top + dest.height;
                if (!inside) {
                    // ASSERT stops at the first changed byte outside, rather than reporting
                    // thousands.
                    ASSERT_EQ(pic.px[i], before.px[i]) << x << "," << y;
                }
                if (inside && pic.px[i] != before.px[i]) ++changedInside;
            }
    EXPECT_GT(changedInside, 0);
    const CaptureRect saved = painter.SavedArea();
    EXPECT_EQ(saved.left, 100);
    EXPECT_EQ(saved.top, 100);
    EXPECT_EQ(saved.width, 20);
    EXPECT_EQ(saved.height, 10);
}

// Without recomposing, the painter must first put back what it covered, so the picture equals the
// original with one pointer at the new place; both full and half scale are tried.
TEST_F(PaintTest, MovingWithoutRecomposingPutsBackWhatWasCovered) {
    for (double scale : {1.0, 0.5}) {
        SCOPED_TRACE(scale);
        const CaptureRect dest{0, 0, 400, 300};
        const Picture original = patterned(400, 300, 3);
        Picture pic = original;
        painter.Cursor().SetCursorPosition(200, 200);
        painter.DrawCursor(0, 0, scale, scale, true, dest, pic.ref(), false, false);
        // Overlapping move, then a far one, each without a new composition.
        for (auto [x, y] : {std::pair{210, 205}, std::pair{350, 60}}) {
            painter.Cursor().SetCursorPosition(x, y);
            painter.DrawCursor(0, 0, scale, scale, false, dest, pic.ref(), false, false);
            Picture want = original;
            int imgW = 0;
            const std::uint8_t* img = imageFor(scale, imgW);
            referenceDraw(want, painter.Cursor(), img, imgW, 0, 0, scale, scale, dest, false, false);
            std::string first;
            EXPECT_EQ(differences(pic, want, first), 0) << x << "," << y << " " << first;
        }
    }
}

// Moved outside the destination without recomposing, the painter leaves the picture as it was, old
// pointer included.
TEST_F(PaintTest, APointerOutsideTheDestinationLeavesThePicture) {
    const CaptureRect dest{0, 0, 320, 240};
    Picture pic = patterned(320, 240, 3);
    painter.Cursor().SetCursorPosition(100, 100);
    painter.DrawCursor(0, 0, 1.0, 1.0, true, dest, pic.ref(), false, false);
    const Picture withPointer = pic;
    for (auto [x, y] : {std::pair{400, 100}, std::pair{100, 300}, std::pair{2000, 2000}}) {
        painter.Cursor().SetCursorPosition(x, y);
        painter.DrawCursor(0, 0, 1.0, 1.0, false, dest, pic.ref(), false, false);
        std::string first;
        EXPECT_EQ(differences(pic, withPointer, first), 0) << x << "," << y << " " << first;
    }
}

TEST_F(PaintTest, NothingIsDrawnWithoutAShape) {
    CursorPainter fresh;
    Picture pic = patterned(64, 64, 3);
    const Picture before = pic;
    // A painter that never got a shape draws nothing, even for a new composition with a button
    // held.
    fresh.DrawCursor(0, 0, 1.0, 1.0, true, {0, 0, 64, 64}, pic.ref(), true, false);
    std::string first;
    EXPECT_EQ(differences(pic, before, first), 0) << first;
}

// The save made at (600, 440) of a 640 x 480 picture lies outside a 100 x 100 one; the small
// picture must be its fresh pattern plus the pointer at (20, 20), drawn from the full-size image
// of width 32.
TEST_F(PaintTest, ASaveFromALargerPictureIsNotPutBackIntoASmallerOne) {
    Picture big = patterned(640, 480, 3);
    painter.Cursor().SetCursorPosition(600, 440);
    painter.DrawCursor(0, 0, 1.0, 1.0, true, {0, 0, 640, 480}, big.ref(), false, false);
    // The next recording's picture is smaller; its first drawing is not composed.
    Picture small = patterned(100, 100, 3);
    painter.Cursor().SetCursorPosition(20, 20);
    painter.DrawCursor(0, 0, 1.0, 1.0, false, {0, 0, 100, 100}, small.ref(), false, false);
    Picture want = patterned(100, 100, 3);
    referenceDraw(want, painter.Cursor(), painter.Cursor().Image(), 32, 0, 0, 1.0, 1.0,
                  {0, 0, 100, 100}, false, false);
    std::string first;
    EXPECT_EQ(differences(small, want, first), 0) << first;
}
