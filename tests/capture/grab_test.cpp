// Screen copies: the primary display's rectangle, pixel for pixel, with and
// without shared memory, and clear errors for a screen that cannot be read.
#include <gtest/gtest.h>

#include <cstring>

#include "XTestScreen.h"
#include "platform/ScreenGrabber.h"

namespace {

// Red x * 7 + y * 13, green x ^ y, blue (x + 3y) >> 2, each cut to a byte; at (4, 2): red 54,
// green 6, blue 2.
std::uint32_t pattern(int x, int y) {
    const std::uint32_t r = static_cast<std::uint32_t>(x * 7 + y * 13) & 0xff;
    const std::uint32_t g = static_cast<std::uint32_t>(x ^ y) & 0xff;
    const std::uint32_t b = static_cast<std::uint32_t>((x + 3 * y) >> 2) & 0xff;
    return r << 16 | g << 8 | b;
}

// Number of pixels whose blue, green, red differ from the pattern; the first
// one goes into where.
long mismatches(const std::uint8_t* buf, const platform::DisplayRect& r, std::string& where) {
    long bad = 0;
    for (int y = 0; y < r.height; ++y)
        for (int x = 0; x < r.width; ++x) {
            // The buffer is read as tightly packed rows of r.width pixels while the pattern is
            // taken at screen coordinates r.x + x, r.y + y, so a part grabbed away from the origin
            // still compares.
            const std::uint8_t* p = buf + (static_cast<std::size_t>(y) * r.width + x) * 4;
            const std::uint32_t want = pattern(r.x + x, r.y + y);
            const std::uint32_t got = static_cast<std::uint32_t>(p[2]) << 16 |
                                      static_cast<std::uint32_t>(p[1]) << 8 | p[0];
            if (got != want && bad++ == 0)
                where = "(" + std::to_string(x) + "," + std::to_string(y) + ")";
        }
    return bad;
}

}  // namespace

TEST(ScreenGrabber, PrimaryDisplayIsTheScreenAtTheOrigin) {
    SKIP_WITHOUT_DISPLAY();
    XTestScreen screen;
    ASSERT_TRUE(screen.ok());
    platform::ScreenGrabber g;
    // primaryRect is taken before any open and must cover the whole screen from the origin.
    const auto r = g.primaryRect();
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.width, screen.width());
    EXPECT_EQ(r.height, screen.height());
}

// The parameter picks the shared-memory path (true) or the plain one (false).
class GrabPath : public ::testing::TestWithParam<bool> {};

TEST_P(GrabPath, BufferHoldsTheScreenPixelForPixel) {
    SKIP_WITHOUT_DISPLAY();
    const bool shm = GetParam();
    XTestScreen screen;
    ASSERT_TRUE(screen.ok());
    screen.paint(pattern);

    platform::ScreenGrabber g({}, shm);
    const auto r = g.primaryRect();
    g.open(r);
    EXPECT_EQ(g.usesSharedMemory(), shm);
    EXPECT_EQ(g.stride(), r.width * 4);
    // Filling with 0xAB first means a grab that wrote nothing cannot pass on leftover pixels.
    std::memset(g.data(), 0xAB, static_cast<std::size_t>(g.stride()) * r.height);
    ASSERT_TRUE(g.grab());
    std::string where;
    EXPECT_EQ(mismatches(g.data(), r, where), 0) << "first at " << where;

    // A part of the screen away from the origin lands at the start of the buffer.
    const platform::DisplayRect part{100, 50, 320, 200};
    // The same grabber is opened again on a new rectangle without a close.
    g.open(part);
    ASSERT_TRUE(g.grab());
    EXPECT_EQ(mismatches(g.data(), part, where), 0) << "first at " << where;
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryAndPlain, GrabPath, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "SharedMemory" : "Plain"; });

TEST(ScreenGrabber, RectangleBeyondTheScreenFailsAndKeepsTheBuffer) {
    SKIP_WITHOUT_DISPLAY();
    for (bool shm : {true, false}) {
        platform::ScreenGrabber g({}, shm);
        const auto r = g.primaryRect();
        // As after the screen shrank under a running capture.
        g.open({r.width - 50, r.height - 50, 100, 100});
        std::memset(g.data(), 0x5C, 100 * 100 * 4);
        EXPECT_FALSE(g.grab()) << (shm ? "shm" : "plain");
        EXPECT_EQ(g.data()[0], 0x5C);
        EXPECT_EQ(g.data()[100 * 100 * 4 - 1], 0x5C);
        // The connection is still usable afterwards.
        g.open({0, 0, 16, 16});
        EXPECT_TRUE(g.grab());
    }
}

// A never-opened grabber has no buffer and refuses to grab; zero and negative widths throw
// DisplayError, and a closed grabber refuses again.
TEST(ScreenGrabber, ClosedGrabberAndBadSizesAreRefused) {
    SKIP_WITHOUT_DISPLAY();
    platform::ScreenGrabber g;
    EXPECT_FALSE(g.grab());
    EXPECT_EQ(g.data(), nullptr);
    EXPECT_THROW(g.open({0, 0, 0, 10}), platform::DisplayError);
    EXPECT_THROW(g.open({0, 0, -5, 10}), platform::DisplayError);
    g.open({0, 0, 8, 8});
    g.close();
    EXPECT_FALSE(g.grab());
}

TEST(ScreenGrabber, MissingDisplayIsAClearError) {
    // This test runs without a display, since opening one that does not exist is the point; the
    // error must quote the display name.
    try {
        platform::ScreenGrabber g(":99999");
        FAIL() << "opened a display that does not exist";
    } catch (const platform::DisplayError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open display \":99999\""), std::string::npos)
            << e.what();
    }
}
