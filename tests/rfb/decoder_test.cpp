// Rectangle decoders on hand-built byte streams, for every pixel depth: raw,
// RRE, hextile (all sub-encodings), copy-rectangle overlaps, the cursor and
// pointer pseudo-encodings, and the errors each gives on data it cannot use.
#include <gtest/gtest.h>

#include <map>

#include "CaptureFixture.h"
#include "RfbTestSupport.h"
#include "engine/rfb/RfbCursor.h"
#include "engine/rfb/RfbException.h"

using namespace rfbtest;

namespace {

// Colours every depth carries exactly (top bits only).
constexpr std::uint32_t kRed = 0xE00000, kGreen = 0x00E000, kBlue = 0x0000C0, kWhite = 0xE0E0C0,
                        kGrey = 0x606040, kYellow = 0xE0E000;

// Each test runs once per depth (8, 16, 24, 32). px gives the bytes a server of that depth sends
// for a colour, and fin gives the 32-bit pixel the decoder should write for it. Both come from
// wirePixel, so the test colours must be ones every depth carries exactly.
class DecoderTest : public CaptureFixture, public ::testing::WithParamInterface<int> {
protected:
    int depth() const { return GetParam(); }
    std::vector<std::uint8_t> px(std::uint32_t rgb) const { return wirePixel(depth(), rgb).bytes; }
    std::uint32_t fin(std::uint32_t rgb) const { return wirePixel(depth(), rgb).finished; }
};

// Expected picture of a region: starts as the harness's front, painted by the test.
struct Expect {
    int w, h;
    std::vector<std::uint32_t> p;
    // Copies the harness's front buffer when it is built. A test that calls fillFront must do so
    // before constructing Expect, or the snapshot will not match the painted picture.
    Expect(const ClientHarness& c) : w(c.fb->width()), h(c.fb->height()), p(static_cast<std::size_t>(w) * h) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) p[static_cast<std::size_t>(y) * w + x] = c.pixel(x, y);
    }
    // The area x..x+fw-1 by y..y+fh-1 must lie inside w x h, because the indices are not checked.
    // Later fills overwrite earlier ones, which lets tests paint a background first and then
    // subrectangles over it.
    void fill(std::uint32_t c, int x, int y, int fw, int fh) {
        for (int j = y; j < y + fh; ++j)
            for (int i = x; i < x + fw; ++i) p[static_cast<std::size_t>(j) * w + i] = c;
    }
    // Checks every pixel and counts every mismatch, but prints only the first five, so one broken
    // decoder does not flood the output. The final EXPECT_EQ reports the total.
    void same(const ClientHarness& c) const {
        int bad = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (c.pixel(x, y) != p[static_cast<std::size_t>(y) * w + x] && ++bad <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": 0x" << std::hex << c.pixel(x, y)
                                  << " expected 0x" << p[static_cast<std::size_t>(y) * w + x];
        EXPECT_EQ(bad, 0);
    }
};

// Returns the message of an RfbException thrown by f. Any other exception passes straight through.
// If f returns normally, the result is "(no exception)", so an expected-text comparison fails and
// shows why.
std::string decodeError(const std::function<void()>& f) {
    try {
        f();
    } catch (const rfb::RfbException& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace

// The rectangle is 3x2 at (2,3), and its six pixels arrive row by row. Pixel i lands at column 2 +
// i % 3 and row 3 + i / 3. For example, i = 4 (kGrey) lands at (3,4). Every pixel outside the
// rectangle must keep the 0x11223344 fill.
TEST_P(DecoderTest, RawPutsEveryPixelAndLeavesTheRestAlone) {
    ClientHarness c(8, 6, depth());
    c.fillFront([](int, int) { return 0x11223344u; });
    Expect e(c);
    const std::uint32_t colours[] = {kRed, kGreen, kBlue, kWhite, kGrey, kYellow};
    Bytes data;
    for (int i = 0; i < 6; ++i) data.raw(px(colours[i]));
    // Encoding 0 is raw, so the decoder reads exactly w*h wire pixels.
    c.decode(0, 2, 3, 3, 2, data);
    for (int i = 0; i < 6; ++i) e.fill(fin(colours[i]), 2 + i % 3, 3 + i / 3, 1, 1);
    e.same(c);
}

// RRE data is a 32-bit subrectangle count and a background pixel. Each subrectangle then gives its
// pixel and x, y, w, h relative to the rectangle's origin.
TEST_P(DecoderTest, RreFillsBackgroundThenSubrectangles) {
    ClientHarness c(10, 8, depth());
    Expect e(c);
    Bytes data;
    data.u32(2).raw(px(kGrey));
    data.raw(px(kRed)).u16(0).u16(0).u16(2).u16(1);
    data.raw(px(kBlue)).u16(3).u16(2).u16(2).u16(3);
    c.decode(2, 1, 1, 6, 5, data);
    e.fill(fin(kGrey), 1, 1, 6, 5);
    e.fill(fin(kRed), 1, 1, 2, 1);
    // The blue subrectangle is relative (3,2) inside a rectangle at (1,1), so it lands at absolute
    // (4,3), 2x3.
    e.fill(fin(kBlue), 4, 3, 2, 3);
    e.same(c);
}

TEST_P(DecoderTest, HextileWalksEdgeTilesAndEverySubencoding) {
    // 33 x 17: tiles 16, 16, 1 wide and 16, 1 high.
    ClientHarness c(40, 20, depth());
    c.fillFront([](int, int) { return 0x01010101u; });
    Expect e(c);
    const int X = 3, Y = 2;
    Bytes d;
    // Tile (0,0) 16x16: raw.
    d.u8(1);
    // Subencoding 1 (raw) is followed by all 256 tile pixels row by row, here a checkerboard.
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) d.raw(px((i + j) % 2 ? kRed : kGreen));
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) e.fill(fin((i + j) % 2 ? kRed : kGreen), X + i, Y + j, 1, 1);
    // Tile (16,0) 16x16: background only.
    d.u8(2).raw(px(kGrey));
    e.fill(fin(kGrey), X + 16, Y, 16, 16);
    // Tile (32,0) 1x16: foreground and plain subrectangles on the carried-over background.
    d.u8(4 | 8).raw(px(kYellow)).u8(2).u8(0x02).u8(0x02).u8(0x0A).u8(0x01);
    // Flags 4|8 send a foreground and then a count of 2 plain subrectangles. Each subrectangle is
    // a position byte (x high nibble, y low) and a size byte (w-1 high, h-1 low). 0x02/0x02 gives
    // x 0, y 2, 1x3, which covers rows 2..4. 0x0A/0x01 gives y 10, 1x2. No background is sent, so
    // grey carries over from the previous tile.
    e.fill(fin(kGrey), X + 32, Y, 1, 16);
    e.fill(fin(kYellow), X + 32, Y + 2, 1, 3);
    e.fill(fin(kYellow), X + 32, Y + 10, 1, 2);
    // Tile (0,16) 16x1: no bits, the background again.
    d.u8(0);
    // With no flags, the whole tile takes the background carried over, which is still grey.
    e.fill(fin(kGrey), X, Y + 16, 16, 1);
    // Tile (16,16) 16x1: background, then coloured subrectangles.
    d.u8(2 | 8 | 16).raw(px(kBlue)).u8(2);
    d.raw(px(kWhite)).u8(0x00).u8(0x30);  // x 0, 4 wide
    d.raw(px(kRed)).u8(0xF0).u8(0x00);    // x 15, 1 wide
    e.fill(fin(kBlue), X + 16, Y + 16, 16, 1);
    // Position 0x00 and size 0x30 give a subrectangle at x 0, y 0, 4 wide and 1 high.
    e.fill(fin(kWhite), X + 16, Y + 16, 4, 1);
    // Position 0xF0 is x 15, and size 0x00 is 1x1, so it lands at absolute X + 16 + 15 = X + 31.
    e.fill(fin(kRed), X + 31, Y + 16, 1, 1);
    // Tile (32,16) 1x1: the foreground carried over does not matter, background does.
    d.u8(0);
    // The last background sent was blue, in tile (16,16).
    e.fill(fin(kBlue), X + 32, Y + 16, 1, 1);
    // Encoding 5 is hextile. All tiles are sent before Decode runs on this thread, and the decoder
    // visits them left to right, then top to bottom.
    c.decode(5, X, Y, 33, 17, d);
    e.same(c);
}

// Encoding -239 sends w*h pixels and then a mask of ceil(w/8) bytes per row. For w = 10 that is 2
// bytes per row, and 0xFF 0xC0 sets exactly 10 bits. The rectangle's x and y become the hotspot.
TEST_P(DecoderTest, CursorShapeAndPointerPositionReachTheSharedPointer) {
    ClientHarness c(16, 16, depth());
    // The cursor is a process-wide singleton. Its shape is copied before and after the decode so
    // the version change can be compared.
    rfb::RfbCursor::instance().SetHalo(false);
    rfb::RfbCursor before;
    rfb::RfbCursor::instance().CopyShapeTo(before);
    Bytes d;
    for (int i = 0; i < 10 * 3; ++i) d.raw(px(i % 2 ? kWhite : kRed));
    for (int r = 0; r < 3; ++r) d.u8(0xFF).u8(0xC0);  // all 10 columns visible
    c.decode(-239, 4, 1, 10, 3, d);
    rfb::RfbCursor after;
    rfb::RfbCursor::instance().CopyShapeTo(after);
    EXPECT_TRUE(after.HasShape());
    EXPECT_NE(after.Version(), before.Version());
    EXPECT_EQ(after.Width(), 10);
    EXPECT_EQ(after.Height(), 3);
    EXPECT_EQ(after.HotX(), 4);
    EXPECT_EQ(after.HotY(), 1);

    // Pointer position (-232) carries everything in the header: x and y are the position, and no
    // bytes follow, so nothing is sent first.
    c.decoder(-232).Decode(123, 45, 0, 0);
    rfb::RfbCursor pos;
    rfb::RfbCursor::instance().CopyPositionTo(pos);
    EXPECT_EQ(pos.X(), 123);
    EXPECT_EQ(pos.Y(), 45);
}

// Runs every DecoderTest at depths 8, 16, 24 and 32, named "depth8" and so on.
INSTANTIATE_TEST_SUITE_P(Depths, DecoderTest, ::testing::Values(8, 16, 24, 32),
                         [](const auto& p) { return "depth" + std::to_string(p.param); });

class CopyRectTest : public CaptureFixture {};

// CopyRect copies from the framebuffer onto itself. The expected picture is built from the pattern
// at the source before the copy. This holds only if overlapping rows and columns are read before
// they are overwritten, in either direction.
TEST_F(CopyRectTest, OverlappingSourceAndDestinationInBothDirections) {
    struct Case {
        const char* name;
        int dx, dy, sx, sy, w, h;
    };
    const Case cases[] = {
        {"down-right", 3, 2, 1, 1, 6, 5},
        {"up-left", 1, 1, 3, 2, 6, 5},
        {"right on one row", 2, 4, 0, 4, 9, 1},
        {"straight up", 2, 0, 2, 3, 5, 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ClientHarness c(12, 10);
        // Each pixel is unique here: y < 16, so x*16 + y never repeats on the 12x10 framebuffer.
        // For example, (11,9) gives 185.
        auto pattern = [](int x, int y) { return 0xFF000000u | static_cast<std::uint32_t>(x * 16 + y); };
        c.fillFront(pattern);
        Expect e(c);
        for (int j = 0; j < k.h; ++j)
            for (int i = 0; i < k.w; ++i) e.fill(pattern(k.sx + i, k.sy + j), k.dx + i, k.dy + j, 1, 1);
        // Encoding 1's only data is the source x and y as two 16-bit values.
        c.decode(1, k.dx, k.dy, k.w, k.h, Bytes().u16(k.sx).u16(k.sy));
        e.same(c);
    }
}

class DecoderErrorTest : public CaptureFixture {};

// Each case gets a fresh 12x12 harness at depth 32. Only the prefix of the error text is compared,
// so details after it are not checked. For example, in the hextile case the 4x4 subrectangle at
// (2,2) reaches x 6 in a 4x4 tile. In the RRE case, x 3 + w 2 = 5 exceeds 4. In the CopyRect case,
// source x 10 + 4 exceeds the width of 12.
TEST_F(DecoderErrorTest, DataTheDecodersCannotUseGivesTheirError) {
    struct Case {
        const char* name;
        std::int32_t enc;
        int x, y, w, h;
        Bytes data;
        bool closeAfter;
        std::string expected;
    };
    // One 32-bit wire pixel at the harness's default depth.
    const std::vector<std::uint8_t> px = {0, 0, 0, 0};
    const Case cases[] = {
        {"hextile zlib tile", 5, 0, 0, 12, 12, Bytes().u8(32), false,
         "Error in HextileDecoder::Decode - subencoding not supported in standard hextile"},
        {"hextile subrect outside its tile", 5, 0, 0, 4, 4, Bytes().u8(8).u8(1).u8(0x22).u8(0x33), false,
         "Error in HextileDecoder::Decode - subrectangle outside its tile"},
        {"rre subrect outside", 2, 0, 0, 4, 4, Bytes().u32(1).raw(px).raw(px).u16(3).u16(0).u16(2).u16(1), false,
         "Error in RREBaseDecoder::Decode - Subrectangle outside its rectangle"},
        {"rre absurd count", 2, 0, 0, 4, 4, Bytes().u32(0xFFFFFFFF).raw(px), false,
         "Error in RREBaseDecoder::Decode - subrectangle count 4294967295 too large for 4x4"},
        {"copyrect source outside", 1, 0, 0, 4, 4, Bytes().u16(10).u16(0), false,
         "Error in CopyRectDecoder::Decode - CopyFromBackBuffer failed."},
        {"raw cut short", 0, 0, 0, 4, 4, Bytes().raw(px).raw(px), true,
         "Error in RawDecoder::Decode - ReadBlocking() failed."},
        {"raw outside the framebuffer", 0, 10, 10, 4, 4, Bytes(), false,
         "Error in RawDecoder::Decode - Failed creating new DrawingObject: x=10 y=10width=4height=4"},
        {"absurd cursor", -239, 0, 0, 60000, 60000, Bytes(), false,
         "Error in CursorDecoder::Decode - cursor size not supported: 60000x60000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ClientHarness c(12, 12);
        sendAll(c.pair.server(), k.data.v);
        // Closing the server end makes the decoder's blocking read hit end of stream. "raw cut
        // short" sends 8 of the 64 bytes a 4x4 rectangle needs.
        if (k.closeAfter) c.pair.closeServer();
        const std::string got = decodeError([&] { c.decoder(k.enc).Decode(k.x, k.y, k.w, k.h); });
        EXPECT_EQ(got.substr(0, k.expected.size()), k.expected) << got;
    }
    // Only the first case uses subencoding 32, so that log line appears exactly once across all
    // cases.
    EXPECT_EQ(logCount("HextileZlibRaw not supported yet."), 1);
}

TEST(PixelDecoderTest, FinishingAndColoursPerDepth) {
    // A raw 32-bit pixel with padding byte 0 ends with 255 in its fourth byte.
    auto p32 = rfb::RfbPixelDecoder::ForDepth(32);
    std::uint8_t b[4] = {1, 2, 3, 0};
    // A 32-bit pixel's fourth byte is padding. Finish sets it to 255 and leaves the colour bytes
    // as they are.
    p32->Finish(b, 1, 1);
    EXPECT_EQ(b[3], 255);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[2], 3);

    struct Case {
        int depth;
        int bitsPerPixel;
        std::size_t rowBytes10;
        int gdi;
    };
    // The rowBytes10 column is RowBytes(10), which is 10 pixels times the wire bytes per pixel.
    // Depth 24 travels as 32 bits per pixel, so it needs 40 like depth 32.
    for (const Case k : {Case{8, 8, 10, 139273}, Case{16, 16, 20, 135174}, Case{24, 32, 40, 139273},
                         Case{32, 32, 40, 139273}}) {
        auto d = rfb::RfbPixelDecoder::ForDepth(k.depth);
        ASSERT_TRUE(d);
        rfb::PixelFormat f;
        d->FillPixelFormat(f);
        EXPECT_EQ(f.depth, k.depth);
        EXPECT_EQ(f.bitsPerPixel, k.bitsPerPixel);
        EXPECT_EQ(f.trueColour, 1);
        EXPECT_EQ(d->RowBytes(10), k.rowBytes10);
        EXPECT_EQ(d->GdiPixelFormat(), k.gdi);
        // Widening in place from the end keeps every pixel, the last included.
        std::vector<std::uint8_t> buf(3 * 4, 0);
        std::vector<std::uint8_t> wire;
        for (std::uint32_t c : {kRed, kGreen, kBlue}) {
            auto w = wirePixel(k.depth, c).bytes;
            wire.insert(wire.end(), w.begin(), w.end());
        }
        std::copy(wire.begin(), wire.end(), buf.begin());
        d->Finish(buf.data(), 3, 1);
        std::uint32_t out[3];
        std::memcpy(out, buf.data(), sizeof out);
        EXPECT_EQ(out[0], wirePixel(k.depth, kRed).finished) << k.depth;
        EXPECT_EQ(out[1], wirePixel(k.depth, kGreen).finished) << k.depth;
        EXPECT_EQ(out[2], wirePixel(k.depth, kBlue).finished) << k.depth;
        // Fill colours are the same 32-bit value as finished pixels.
        EXPECT_EQ(d->PixelAt(wire.data(), 0), wirePixel(k.depth, kRed).finished) << k.depth;
    }
    // Depth 15 has no pixel decoder, so ForDepth gives an empty result.
    EXPECT_FALSE(rfb::RfbPixelDecoder::ForDepth(15));
}
