// Pictures in the codec's own pixel format: the screen's BGRX converted into them,
// BGRX patches read out and written back over the conversion, and saved areas put
// back exactly, in each of the profiles' four formats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "engine/media/CodecPicture.h"

namespace {

using codecpic::Layout;

// Deleter for the Frame alias: av_frame_free takes the pointer's address, so the frame and its
// buffers are released whenever a Frame goes out of scope.
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// Gives a picture with buffers from av_frame_get_buffer (alignment 0 lets libavutil choose); a
// failed allocation is reported through EXPECT_EQ, and the frame is still returned.
Frame makePicture(AVPixelFormat f, int w, int h) {
    Frame p(av_frame_alloc());
    p->format = f;
    p->width = w;
    p->height = h;
    EXPECT_EQ(av_frame_get_buffer(p.get(), 0), 0);
    return p;
}

// One row of the suite: the libav pixel format of the picture, the codecpic Layout passed with it,
// and the tolerance every round-trip check in the suite uses.
struct FormatCase {
    const char* name;
    AVPixelFormat format;
    Layout layout;
    int tolerance;  // how far a colour may move through the picture and back
};
// The packed formats get tolerance 0 because their bytes are copied; the two 4:2:0 formats share
// chroma between 2x2 pixel blocks and round, so a colour may come back up to 3 off.
const FormatCase kFormats[] = {
    {"Bgr24", AV_PIX_FMT_BGR24, Layout::Bgr24, 0},
    {"Bgra", AV_PIX_FMT_BGRA, Layout::Bgra, 0},
    {"Yuv420", AV_PIX_FMT_YUV420P, Layout::Yuv420, 3},
    {"Yuv420Full", AV_PIX_FMT_YUVJ420P, Layout::Yuv420Full, 3},
};

// A BGRX image of w x h (at most 40 x 40): a gentle diagonal blend, two steps a pixel
// at most, the kind of content a 4:2:0 round trip keeps within a step or two.
std::vector<std::uint8_t> gradient(int w, int h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            // The 40 x 40 limit keeps every channel in 0..255 without wrapping: at x = y = 39,
            // blue is 40 + 78 = 118, green is 200 - 78 = 122 and red is 90 + 39 + 39 = 168.
            p[0] = static_cast<std::uint8_t>(40 + 2 * x);
            p[1] = static_cast<std::uint8_t>(200 - 2 * y);
            p[2] = static_cast<std::uint8_t>(90 + x + y);
            p[3] = 0;  // the screen's fourth byte is whatever the server left there
        }
    return px;
}

// The two buffers must be the same size, since only a.size() is checked; index % 4 == 3 skips the
// fourth byte of each pixel, which carries no colour.
int maxDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

// The picture's bytes, every plane, for comparing whole pictures.
std::vector<std::uint8_t> bytesOf(const AVFrame* p, Layout l) {
    std::vector<std::uint8_t> out;
    // Both YUV layouts have three planes, and the packed ones a single plane whose rows are 3 or 4
    // bytes a pixel.
    const bool yuv = l == Layout::Yuv420 || l == Layout::Yuv420Full;
    // Chroma rows and row counts are rounded up so an odd size keeps its last half block: width 15
    // gives 8 chroma bytes a row, and height 9 gives 5 chroma rows.
    const int rowBytes[3] = {yuv ? p->width : p->width * (l == Layout::Bgr24 ? 3 : 4), (p->width + 1) / 2,
                             (p->width + 1) / 2};
    const int rows[3] = {p->height, (p->height + 1) / 2, (p->height + 1) / 2};
    for (int plane = 0; plane < (yuv ? 3 : 1); ++plane)
        for (int y = 0; y < rows[plane]; ++y) {
            // Only the visible bytes of each row are copied and the linesize padding is skipped,
            // so two pictures with different padding still compare equal.
            const std::uint8_t* r = p->data[plane] + static_cast<std::size_t>(y) * p->linesize[plane];
            out.insert(out.end(), r, r + rowBytes[plane]);
        }
    return out;
}

// Each TEST_P below runs once for every row of kFormats.
class CodecPictureTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CodecPictureTest, ColoursComeBackFromThePicture) {
    const FormatCase& c = GetParam();
    // Odd sizes: the last chroma column and row cover one pixel.
    for (auto [w, h] : {std::pair{16, 8}, {15, 9}}) {
        Frame pic = makePicture(c.format, w, h);
        const auto src = gradient(w, h);
        // The rectangle is {left, top, width, height}, and it covers the whole picture both ways
        // with the same stride of w * 4.
        codecpic::FromBgrx(src.data(), w * 4, pic.get(), c.layout, {0, 0, w, h});
        std::vector<std::uint8_t> back(src.size());
        codecpic::ToBgrx(pic.get(), c.layout, {0, 0, w, h}, back.data(), w * 4);
        EXPECT_LE(maxDifference(src, back), c.tolerance) << w << "x" << h;
        // The fourth byte comes back opaque, and HuffYUV's alpha is opaque too.
        for (std::size_t i = 3; i < back.size(); i += 4) ASSERT_EQ(back[i], 255);
        // Only Bgra stores a fourth byte; checking the first pixel shows FromBgrx writes 255 there
        // instead of copying the source's 0.
        if (c.layout == Layout::Bgra) {
            EXPECT_EQ(pic->data[0][3], 255);
        }
    }
}

TEST_P(CodecPictureTest, SolidColoursMatchSwscale) {
    const FormatCase& c = GetParam();
    // The packed layouts do no colour conversion, so only the two YUV layouts are compared with
    // swscale.
    if (c.layout == Layout::Bgr24 || c.layout == Layout::Bgra) GTEST_SKIP() << "packed: bytes are copied";
    // Each colour is written as 0xRRGGBB and split below into B, G and R bytes; the fourth byte
    // stays 0.
    const std::uint32_t colours[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x006400, 0x204060};
    for (std::uint32_t rgb : colours) {
        const int w = 8, h = 4;
        std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * h * 4);
        for (std::size_t i = 0; i < src.size(); i += 4) {
            src[i] = rgb & 0xFF;
            src[i + 1] = (rgb >> 8) & 0xFF;
            src[i + 2] = (rgb >> 16) & 0xFF;
        }
        Frame ours = makePicture(c.format, w, h);
        codecpic::FromBgrx(src.data(), w * 4, ours.get(), c.layout, {0, 0, w, h});
        Frame ref = makePicture(c.format, w, h);
        // The reference always targets AV_PIX_FMT_YUV420P, even for the full-range case, because
        // the range is set by sws_setColorspaceDetails; both frames therefore have the same three
        // planes.
        SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                         nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        const int* coefs = sws_getCoefficients(SWS_CS_DEFAULT);
        const int full = c.layout == Layout::Yuv420Full ? 1 : 0;
        // The source range is 1 (full, as for RGB) and the destination range is `full`; brightness
        // 0 with contrast and saturation of 1 << 16 (1.0 in 16.16 fixed point) leaves the colours
        // unchanged.
        sws_setColorspaceDetails(sws, coefs, 1, coefs, full, 0, 1 << 16, 1 << 16);
        const std::uint8_t* sp[4] = {src.data(), nullptr, nullptr, nullptr};
        const int ss[4] = {w * 4, 0, 0, 0};
        sws_scale(sws, sp, ss, 0, h, ref->data, ref->linesize);
        sws_freeContext(sws);
        // A solid colour gives one value in every sample of a plane, so comparing the first sample
        // of each plane within 1 checks the conversion against swscale's rounding.
        for (int plane = 0; plane < 3; ++plane)
            EXPECT_NEAR(ours->data[plane][0], ref->data[plane][0], 1)
                << "colour " << std::hex << rgb << " plane " << plane;
    }
}

// Wide rows go through the vector loop, narrow strips through the plain one: the
// bytes must not depend on which.
TEST_P(CodecPictureTest, WideAndNarrowConversionsAgree) {
    const FormatCase& c = GetParam();
    const int w = 38, h = 12;
    std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * h * 4);
    // Varied bytes instead of the smooth gradient, so any disagreement between the two paths shows
    // up in many samples.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>((i * 7919 + i / 13) & 0xFF);
    Frame wide = makePicture(c.format, w, h);
    codecpic::FromBgrx(src.data(), w * 4, wide.get(), c.layout, {0, 0, w, h});
    Frame narrow = makePicture(c.format, w, h);
    // Strips of 6 columns: 38 = 6 * 6 + 2, so the last strip starts at 36 and is 2 wide. Every
    // strip starts on an even column, so no strip splits a chroma pair. The source pointer moves
    // to the strip's left column while the stride stays w * 4.
    for (int left = 0; left < w; left += 6) {
        const int sw = std::min(6, w - left);
        codecpic::FromBgrx(src.data() + static_cast<std::size_t>(left) * 4, w * 4, narrow.get(), c.layout,
                           {left, 0, sw, h});
    }
    // bytesOf compares only the visible bytes, so padding that either picture leaves untouched
    // does not matter.
    EXPECT_EQ(bytesOf(wide.get(), c.layout), bytesOf(narrow.get(), c.layout));
}

TEST_P(CodecPictureTest, APatchWrittenBackTouchesOnlyItsAlignedArea) {
    const FormatCase& c = GetParam();
    // Both sizes are odd, so an aligned area that reaches the right or bottom edge ends on a half
    // chroma block.
    const int w = 37, h = 23;
    Frame pic = makePicture(c.format, w, h);
    const auto src = gradient(w, h);
    codecpic::FromBgrx(src.data(), w * 4, pic.get(), c.layout, {0, 0, w, h});
    const auto before = bytesOf(pic.get(), c.layout);
    // Odd corners, and one running off the right and bottom edges.
    for (CaptureRect want : {CaptureRect{5, 3, 7, 9}, CaptureRect{30, 18, 20, 20}}) {
        // The checks that follow require Aligned only to grow the wanted area and to clip it to
        // the picture. For example, {30, 18, 20, 20} must reach at least min(50, 37) = 37 on the
        // right and end no later than 37.
        const CaptureRect r = codecpic::Aligned(c.layout, want, w, h);
        ASSERT_GT(r.width, 0);
        EXPECT_LE(r.left, want.left);
        EXPECT_LE(r.top, want.top);
        EXPECT_GE(r.left + r.width, std::min(want.left + want.width, w));
        EXPECT_GE(r.top + r.height, std::min(want.top + want.height, h));
        EXPECT_LE(r.left + r.width, w);
        EXPECT_LE(r.top + r.height, h);

        // Read out and written back unchanged: the picture stays within a step or two.
        std::vector<std::uint8_t> patch(static_cast<std::size_t>(r.width) * r.height * 4);
        // The patch is read with its own compact stride, r.width * 4, and written back over the
        // same rectangle.
        codecpic::ToBgrx(pic.get(), c.layout, r, patch.data(), r.width * 4);
        codecpic::FromBgrx(patch.data(), r.width * 4, pic.get(), c.layout, r);
        const auto after = bytesOf(pic.get(), c.layout);
        ASSERT_EQ(after.size(), before.size());
        int worst = 0;
        // This compares every plane byte, inside and outside r, so a write-back that spilled past
        // the area and moved bytes by more than the tolerance also fails here.
        for (std::size_t i = 0; i < after.size(); ++i) worst = std::max(worst, std::abs(after[i] - before[i]));
        EXPECT_LE(worst, c.tolerance);

        // Painted white: exactly the area turns white, nothing around it changes.
        std::vector<std::uint8_t> was(static_cast<std::size_t>(w) * h * 4);
        // Pixels outside r are compared with this snapshot rather than with the gradient, because
        // the round trip above may already have moved them by the tolerance.
        codecpic::ToBgrx(pic.get(), c.layout, {0, 0, w, h}, was.data(), w * 4);
        std::fill(patch.begin(), patch.end(), 0xFF);
        codecpic::FromBgrx(patch.data(), r.width * 4, pic.get(), c.layout, r);
        std::vector<std::uint8_t> all(static_cast<std::size_t>(w) * h * 4);
        codecpic::ToBgrx(pic.get(), c.layout, {0, 0, w, h}, all.data(), w * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = &all[(static_cast<std::size_t>(y) * w + x) * 4];
                const std::uint8_t* o = &was[(static_cast<std::size_t>(y) * w + x) * 4];
                // `inside` uses the aligned rectangle r, not `want`, so exactly the aligned area
                // must turn white.
                const bool inside = x >= r.left && x < r.left + r.width && y >= r.top && y < r.top + r.height;
                for (int k = 0; k < 3; ++k) {
                    // Inside pixels must be nearly white, and outside pixels must be identical
                    // byte for byte.
                    if (inside)
                        ASSERT_GE(p[k], 255 - c.tolerance) << x << "," << y;
                    else
                        ASSERT_EQ(p[k], o[k]) << x << "," << y;
                }
            }
        // Puts the gradient back so the second rectangle starts from the picture that `before`
        // holds.
        codecpic::FromBgrx(src.data(), w * 4, pic.get(), c.layout, {0, 0, w, h});
    }
}

TEST_P(CodecPictureTest, ASavedAreaComesBackExactly) {
    const FormatCase& c = GetParam();
    const int w = 33, h = 17;
    Frame pic = makePicture(c.format, w, h);
    const auto src = gradient(w, h);
    codecpic::FromBgrx(src.data(), w * 4, pic.get(), c.layout, {0, 0, w, h});
    const auto before = bytesOf(pic.get(), c.layout);

    codecpic::SavedArea saved;
    // {27, 11, 9, 9} would end at column 36 and row 20, past the 33 x 17 picture, so Aligned has
    // to clip it.
    const CaptureRect r = codecpic::Aligned(c.layout, {27, 11, 9, 9}, w, h);  // runs off the corner
    // The saved area is compared below with exact equality and no tolerance, for all four formats.
    saved.Save(pic.get(), c.layout, r);
    std::vector<std::uint8_t> black(static_cast<std::size_t>(r.width) * r.height * 4, 0);
    codecpic::FromBgrx(black.data(), r.width * 4, pic.get(), c.layout, r);
    // Confirms the black paint changed the picture; otherwise the exact restore check would pass
    // without testing anything.
    EXPECT_NE(bytesOf(pic.get(), c.layout), before);
    saved.Restore(pic.get());
    EXPECT_EQ(bytesOf(pic.get(), c.layout), before);

    // A save is never put into a picture of another format or a smaller one.
    Frame other = makePicture(c.format == AV_PIX_FMT_BGR24 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGR24, w, h);
    // No check follows these two calls, so the test only requires them to return normally.
    saved.Restore(other.get());
    Frame small = makePicture(c.format, 8, 8);
    saved.Restore(small.get());
}

TEST_P(CodecPictureTest, BlackIsBlack) {
    const FormatCase& c = GetParam();
    Frame pic = makePicture(c.format, 7, 5);
    // The odd 7 x 5 size makes FillBlack cover partial chroma blocks too.
    codecpic::FillBlack(pic.get(), c.layout);
    std::vector<std::uint8_t> px(7 * 5 * 4);
    codecpic::ToBgrx(pic.get(), c.layout, {0, 0, 7, 5}, px.data(), 7 * 4);
    // Every colour byte must be exactly 0, even in the YUV layouts, and the fourth byte 255.
    for (std::size_t i = 0; i < px.size(); ++i) ASSERT_EQ(px[i], i % 4 == 3 ? 255 : 0) << i;
    if (c.layout == Layout::Bgra) {
        EXPECT_EQ(pic->data[0][3], 255);
    }
}

// Tests are named after FormatCase::name, for example
// Formats/CodecPictureTest.BlackIsBlack/Yuv420.
INSTANTIATE_TEST_SUITE_P(Formats, CodecPictureTest, ::testing::ValuesIn(kFormats),
                         [](const auto& i) { return std::string(i.param.name); });

// LayoutOf maps a libav pixel format to a Layout; a format without a Layout, here RGB24 or NONE,
// must throw.
TEST(CodecPicture, OtherPixelFormatsAreRefused) {
    EXPECT_THROW(codecpic::LayoutOf(AV_PIX_FMT_RGB24), std::exception);
    EXPECT_THROW(codecpic::LayoutOf(AV_PIX_FMT_NONE), std::exception);
}

}  // namespace
