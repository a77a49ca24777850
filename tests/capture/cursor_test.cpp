// The shared pointer: shape with halo and centring, notifications, copies, and
// the shape and position read from the X server.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <thread>

#include "CaptureFixture.h"
#include "XTestScreen.h"
#include "common/EngineCodes.h"
#include "engine/rfb/RfbCursor.h"

namespace {

// Colour has 4 bytes per pixel. The mask has one bit per pixel, and each row is padded to (w + 7)
// / 8 bytes.
struct Shape {
    int w, h;
    std::vector<std::uint8_t> colour;  // BGRx
    std::vector<std::uint8_t> mask;    // MSB first
};

// A shape whose visible pixels are the rectangle [l, r) x [t, b), each with a
// colour derived from its place.
Shape blockShape(int w, int h, int l, int t, int r, int b) {
    // Every colour byte starts as 0x77, and only bytes 0 to 2 are overwritten. The unused fourth
    // byte stays 0x77, while the expected image sets alpha to 255, so the checks show that the
    // cursor ignores that byte.
    Shape s{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0x77),
            std::vector<std::uint8_t>(static_cast<std::size_t>((w + 7) / 8) * h, 0)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &s.colour[(static_cast<std::size_t>(y) * w + x) * 4];
            // For example, pixel (2, 3) gets blue 18, green 33 and red 195.
            p[0] = static_cast<std::uint8_t>(x * 9);
            p[1] = static_cast<std::uint8_t>(y * 11);
            p[2] = static_cast<std::uint8_t>(200 - x - y);
            // Pixel x sets bit 0x80 >> (x % 8) of byte x / 8 in its row. For example, x = 10 sets
            // 0x20 in byte 1.
            if (x >= l && x < r && y >= t && y < b)
                s.mask[static_cast<std::size_t>(y) * ((w + 7) / 8) + x / 8] |=
                    static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    return s;
}

// The halo as the recorder describes it: the ellipse inscribed in the image,
// yellow, alpha 240 at the centre falling evenly to 96 at the rim, for pixels
// whose centre lies inside.
std::array<std::uint8_t, 4> haloPixel(int x, int y, int w, int h) {
    // The pixel centre is measured from the image centre and scaled so the ellipse rim is at
    // distance 1. For example, with w = 32 and x = 16, dx = (16.5 − 16) / 16 = 0.03125.
    const double dx = (x + 0.5 - w / 2.0) / (w / 2.0);
    const double dy = (y + 0.5 - h / 2.0) / (h / 2.0);
    const double d = std::hypot(dx, dy);
    if (d > 1.0) return {0, 0, 0, 0};
    // The bytes are in BGRA order, so blue 0 with green and red at 255 gives yellow. Alpha runs
    // from 240 at d = 0 to 96 at d = 1.
    return {0, 255, 255, static_cast<std::uint8_t>(std::lround(240.0 - 144.0 * d))};
}

// The visible rectangle is moved so it sits centred in the image, and ox and oy return that shift.
// For 32×32 with [0, 12) × [0, 19), newLeft is 10 and newTop is 6, so ox = 10 and oy = 6. For
// 20×40 with [3, 20) × [30, 40), ox = 1 − 3 = −2 and oy = 15 − 30 = −15. The halo is drawn first,
// and the visible pixels then overwrite it with alpha 255.
std::vector<std::uint8_t> expectedImage(const Shape& s, int l, int t, int r, int b, bool halo,
                                        int& ox, int& oy) {
    const int visW = r - l, visH = b - t;
    const int newLeft = (s.w - visW) / 2, newTop = (s.h - visH) / 2;
    ox = newLeft - l;
    oy = newTop - t;
    std::vector<std::uint8_t> img(static_cast<std::size_t>(s.w) * s.h * 4, 0);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            std::uint8_t* p = &img[(static_cast<std::size_t>(y) * s.w + x) * 4];
            if (halo) {
                auto hp = haloPixel(x, y, s.w, s.h);
                std::copy(hp.begin(), hp.end(), p);
            }
            const int sx = x - ox, sy = y - oy;
            if (sx >= l && sx < r && sy >= t && sy < b) {
                const std::uint8_t* c = &s.colour[(static_cast<std::size_t>(sy) * s.w + sx) * 4];
                p[0] = c[0];
                p[1] = c[1];
                p[2] = c[2];
                p[3] = 255;
            }
        }
    return img;
}

// Compares b.size() bytes, so a must hold at least that many. Because n++ == 0 is true only once,
// first describes only the earliest differing byte.
long differences(const std::uint8_t* a, const std::vector<std::uint8_t>& b, std::string& first) {
    long n = 0;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i] && n++ == 0)
            first = "pixel " + std::to_string(i / 4) + " byte " + std::to_string(i % 4) + ": " +
                    std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return n;
}

using CursorTest = CaptureFixture;

}  // namespace

TEST_F(CursorTest, ShapeIsCentredOnTheHalo) {
    struct Case {
        int w, h, l, t, r, b, hotX, hotY;
        bool halo;
    };
    // In the last case the visible width of 7 fills the image, so newLeft is 0 and the shift is 0.
    const Case cases[] = {
        {32, 32, 0, 0, 12, 19, 0, 0, true},    // arrow-like, top-left
        {32, 32, 0, 0, 12, 19, 0, 0, false},   // the same without halo
        {32, 32, 10, 5, 22, 27, 6, 11, true},  // already central
        {20, 40, 3, 30, 20, 40, 19, 39, true}, // bottom-right, odd leftovers
        {7, 5, 0, 0, 7, 5, 3, 2, true},        // fully visible: no shift
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " halo " + std::to_string(c.halo));
        rfb::RfbCursor cursor;
        cursor.SetHalo(c.halo);
        cursor.SetQueues(&mainQueue, &encoderQueue);
        const Shape s = blockShape(c.w, c.h, c.l, c.t, c.r, c.b);
        cursor.SetCursorShape(c.hotX, c.hotY, c.w, c.h, s.colour.data(), s.mask.data());

        int ox = 0, oy = 0;
        const auto want = expectedImage(s, c.l, c.t, c.r, c.b, c.halo, ox, oy);
        ASSERT_TRUE(cursor.HasShape());
        EXPECT_EQ(cursor.Width(), c.w);
        EXPECT_EQ(cursor.Height(), c.h);
        EXPECT_EQ(cursor.OffsetX(), ox);
        EXPECT_EQ(cursor.OffsetY(), oy);
        // The effective hotspot moves with the pointer.
        EXPECT_EQ(cursor.HotX() + cursor.OffsetX(), c.hotX + ox);
        EXPECT_EQ(cursor.HotY() + cursor.OffsetY(), c.hotY + oy);
        std::string first;
        EXPECT_EQ(differences(cursor.Image(), want, first), 0) << first;

        // Each accepted shape puts exactly one command, with origin 9, on the encoder queue and
        // nothing on the main queue.
        cmdData d;
        ASSERT_TRUE(encoderQueue.pop(d));
        EXPECT_EQ(d.origin, 9);
        EXPECT_EQ(d.command, codes::icmd::CursorShape);
        EXPECT_EQ(mainQueue.size(), 0u);
    }
}

TEST_F(CursorTest, HaloFadesFromTheCentreToTheRim) {
    rfb::RfbCursor cursor;
    cursor.SetHalo(true);
    cursor.SetQueues(&mainQueue, &encoderQueue);
    // l = r and t = b give an empty rectangle, so no mask bit is set.
    const Shape s = blockShape(32, 32, 0, 0, 0, 0);  // nothing visible: the halo alone
    cursor.SetCursorShape(0, 0, 32, 32, s.colour.data(), s.mask.data());
    const std::uint8_t* img = cursor.Image();
    auto px = [&](int x, int y) { return img + (y * 32 + x) * 4; };
    // At (16, 16), d is about 0.044, which gives alpha 234. At (0, 16), dx = −0.96875 and d is
    // about 0.969, which gives alpha 100. At (0, 0), d is about 1.37, so that pixel is outside the
    // ellipse.
    EXPECT_GE(px(16, 16)[3], 230);                  // near 240 in the middle
    EXPECT_LE(px(0, 16)[3], 110);                   // near 96 at the rim
    EXPECT_EQ(px(0, 0)[3], 0);                      // corners are outside the ellipse
    EXPECT_EQ(px(31, 31)[3], 0);
    EXPECT_EQ(px(16, 16)[0], 0);                    // yellow: no blue
    EXPECT_EQ(px(16, 16)[1], 255);
    EXPECT_EQ(px(16, 16)[2], 255);
    // Columns x and 31 − x have centres the same distance from the centre at 16, so their alpha
    // values must match.
    for (int x = 0; x < 31; ++x) EXPECT_EQ(px(x, 16)[3], px(31 - x, 16)[3]) << x;  // symmetric
}

// The second call repeats the same position, so only the first and third calls count, giving 2
// moves.
TEST_F(CursorTest, MovesAreAnnouncedOnlyWhenThePositionChanges) {
    rfb::RfbCursor cursor;
    cursor.SetQueues(&mainQueue, &encoderQueue);
    cursor.SetCursorPosition(100, 200);
    cursor.SetCursorPosition(100, 200);
    cursor.SetCursorPosition(101, 200);
    cmdData d;
    int moves = 0;
    while (mainQueue.pop(d)) {
        EXPECT_EQ(d.origin, 9);
        EXPECT_EQ(d.command, codes::icmd::CursorMoved);
        ++moves;
    }
    EXPECT_EQ(moves, 2);
    EXPECT_EQ(encoderQueue.size(), 0u);
    EXPECT_EQ(cursor.X(), 101);
    EXPECT_EQ(cursor.Y(), 200);
}

// Here SetQueues is never called, so the messages must go to the queues the fixture registered
// with CServerShared.
TEST_F(CursorTest, WithoutSetQueuesTheRegisteredQueuesHearIt) {
    rfb::RfbCursor cursor;
    cursor.SetCursorPosition(7, 8);
    const Shape s = blockShape(8, 8, 0, 0, 4, 4);
    cursor.SetCursorShape(0, 0, 8, 8, s.colour.data(), s.mask.data());
    EXPECT_EQ(mainQueue.size(), 1u);
    EXPECT_EQ(encoderQueue.size(), 1u);
}

// A shape copy carries the version, shape, image, position, hotspot and offset.
TEST_F(CursorTest, CopiesFollowTheVersionAndScaledCopiesTheScale) {
    rfb::RfbCursor shared, mine;
    shared.SetHalo(true);
    shared.SetQueues(&mainQueue, &encoderQueue);
    const Shape s = blockShape(32, 32, 0, 0, 12, 19);
    shared.SetCursorShape(2, 3, 32, 32, s.colour.data(), s.mask.data());
    shared.SetCursorPosition(640, 360);

    shared.CopyShapeTo(mine);
    EXPECT_EQ(mine.Version(), shared.Version());
    EXPECT_TRUE(mine.HasShape());
    EXPECT_EQ(mine.X(), 640);
    EXPECT_EQ(mine.HotX(), 2);
    EXPECT_EQ(mine.OffsetX(), shared.OffsetX());
    EXPECT_EQ(std::memcmp(mine.Image(), shared.Image(), 32 * 32 * 4), 0);

    // 32 × 0.7 = 22.4, which gives 22 in both directions.
    mine.PrepareScaled(0.7);
    EXPECT_EQ(mine.ScaledWidth(), 22);
    EXPECT_EQ(mine.ScaledHeight(), 22);
    EXPECT_DOUBLE_EQ(mine.Scale(), 0.7);
    mine.PrepareScaled(1.5);  // never enlarged
    EXPECT_DOUBLE_EQ(mine.Scale(), 0.7);

    // Position-only copies.
    shared.SetCursorPosition(10, 20);
    shared.CopyPositionTo(mine);
    EXPECT_EQ(mine.X(), 10);
    EXPECT_EQ(mine.Y(), 20);

    // A new shape reaches the copy and invalidates its scaled copy.
    const Shape s2 = blockShape(16, 16, 0, 0, 16, 16);
    shared.SetCursorShape(1, 1, 16, 16, s2.colour.data(), s2.mask.data());
    shared.CopyShapeTo(mine);
    EXPECT_EQ(mine.Width(), 16);
    // Copying a new shape resets the scale to 1.0. Scaling the 16-wide shape by 0.7 then gives 11.
    EXPECT_DOUBLE_EQ(mine.Scale(), 1.0);
    mine.PrepareScaled(0.7);
    EXPECT_EQ(mine.ScaledWidth(), 11);
}

TEST_F(CursorTest, UnusableShapesLeaveThePreviousOne) {
    rfb::RfbCursor cursor;
    cursor.SetQueues(&mainQueue, &encoderQueue);
    const Shape s = blockShape(8, 8, 0, 0, 4, 4);
    cursor.SetCursorShape(0, 0, 8, 8, s.colour.data(), s.mask.data());
    const unsigned v = cursor.Version();
    // The later calls are all rejected: zero width, negative height, a missing mask, and a huge
    // width with missing colour. None of them changes the version or the size.
    cursor.SetCursorShape(0, 0, 0, 8, s.colour.data(), s.mask.data());
    cursor.SetCursorShape(0, 0, 8, -1, s.colour.data(), s.mask.data());
    cursor.SetCursorShape(0, 0, 8, 8, s.colour.data(), nullptr);
    cursor.SetCursorShape(0, 0, 100000, 8, nullptr, s.mask.data());
    EXPECT_EQ(cursor.Version(), v);
    EXPECT_EQ(cursor.Width(), 8);
}

namespace {

// Retries while another client moves the pointer under us.
template <typename Pred>
bool eventually(Pred p) {
    // Up to 20 tries, 50 ms apart, which is about one second in all.
    for (int i = 0; i < 20; ++i) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

TEST_F(CursorTest, ShapeAndPositionComeFromTheXServer) {
    SKIP_WITHOUT_DISPLAY();
    XTestScreen screen;
    ASSERT_TRUE(screen.ok());
    // A 16×16 arrow with its hotspot at (3, 5), a red foreground and a blue background.
    const std::vector<std::string> rows = {
        "#.              ", "##.             ", "#.#.            ", "#..#.           ",
        "#...#.          ", "#....#.         ", "#.....#.        ", "#......#.       ",
        "#.......#.      ", "#....#####.     ", "#..#.#.         ", "#.# .#.         ",
        "##   .#.        ", "#    .#.        ", "      ..        ", "                ",
    };
    screen.setCursor(rows, 3, 5, XTestScreen::color(0xffff, 0, 0), XTestScreen::color(0, 0, 0xffff));

    rfb::RfbCursor cursor;
    cursor.SetHalo(false);
    cursor.SetQueues(&mainQueue, &encoderQueue);
    // The value starts at 0, so the later EXPECT_NE shows that GetCurrentCursor stored something
    // once it read a shape.
    std::uint64_t remembered = 0;
    ASSERT_TRUE(eventually([&] {
        screen.movePointer(500, 400);
        cursor.GetCurrentCursor(remembered);
        return cursor.HasShape() && cursor.Width() == 16 && cursor.X() == 500 && cursor.Y() == 400;
    })) << "pointer shape not seen";
    EXPECT_NE(remembered, 0u);
    EXPECT_EQ(cursor.Height(), 16);
    EXPECT_EQ(cursor.HotX(), 3);
    EXPECT_EQ(cursor.HotY(), 5);

    // The same rows, as the recorder keeps them: red and blue, centred.
    int l = 16, t = 16, r = 0, b = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            if (rows[y][x] != ' ') {
                l = std::min(l, x), r = std::max(r, x + 1);
                t = std::min(t, y), b = std::max(b, y + 1);
            }
    const int ox = (16 - (r - l)) / 2 - l, oy = (16 - (b - t)) / 2 - t;
    EXPECT_EQ(cursor.OffsetX(), ox);
    EXPECT_EQ(cursor.OffsetY(), oy);
    long bad = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const std::uint8_t* p = cursor.Image() + (y * 16 + x) * 4;
            const int sx = x - ox, sy = y - oy;
            const char c = (sx >= 0 && sx < 16 && sy >= 0 && sy < 16) ? rows[sy][sx] : ' ';
            std::array<std::uint8_t, 4> want{0, 0, 0, 0};
            // In BGRA order, red '#' is {0, 0, 255, 255} and blue '.' is {255, 0, 0, 255}.
            if (c == '#') want = {0, 0, 255, 255};
            if (c == '.') want = {255, 0, 0, 255};
            if (!std::equal(want.begin(), want.end(), p)) ++bad;
        }
    EXPECT_EQ(bad, 0);

    // A move updates the position and announces it; the shape is not rebuilt.
    const unsigned version = cursor.Version();
    // The queue is emptied first, so the pop below sees only the announcement of this move.
    drain(mainQueue);
    ASSERT_TRUE(eventually([&] {
        screen.movePointer(800, 600);
        cursor.GetCurrentCursor(remembered);
        return cursor.X() == 800 && cursor.Y() == 600;
    }));
    EXPECT_EQ(cursor.Version(), version);
    cmdData d;
    ASSERT_TRUE(mainQueue.pop(d));
    EXPECT_EQ(d.command, codes::icmd::CursorMoved);

    // Without a shape the encoder's copy asks the server for the position.
    rfb::RfbCursor fresh, copy;
    fresh.CopyPositionTo(copy);
    // 800, 600 is where the previous step left the real pointer.
    EXPECT_EQ(copy.X(), 800);
    EXPECT_EQ(copy.Y(), 600);
}

TEST_F(CursorTest, APointerThatCannotBeReadChangesNothing) {
    rfb::RfbCursor cursor;
    cursor.SetQueues(&mainQueue, &encoderQueue);
    // A display that cannot be opened. Two reads must log the failure once, keep remembered at 42,
    // and queue nothing.
    cursor.SetDisplayName(":99999");
    std::uint64_t remembered = 42;
    cursor.GetCurrentCursor(remembered);
    cursor.GetCurrentCursor(remembered);
    EXPECT_EQ(remembered, 42u);
    EXPECT_FALSE(cursor.HasShape());
    EXPECT_EQ(mainQueue.size(), 0u);
    EXPECT_EQ(logCount("RfbCursor - cannot read the mouse pointer: cannot open display \":99999\""), 1);
}
