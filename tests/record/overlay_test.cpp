// What the encoder paints over the screen shows in the file of every profile: the
// pointer with its yellow halo where the pointer is, the position map in the top
// right corner, the screen itself everywhere else; and a pointer that moves over
// a still screen leaves nothing behind.
#include <atomic>
#include <filesystem>
#include <thread>

#include "ColourWindow.h"
#include "RecordFixture.h"

namespace rectest {
namespace {

struct Profile {
    const char* name;
    bool alternate;
    const char* compression;
    bool lossless;
};
const Profile kProfiles[] = {
    {"ScreenVideo", false, "lossless", true},
    {"Sorenson", false, "lossy", false},
    {"Huffyuv", true, "lossless", true},
    {"Mjpeg", true, "lossy", false},
};

// Two ways the region reaches the 640 x 480 picture: at its own size, and shrunk (a
// half across, two thirds down; the pointer then drawn at 70 %).
struct Geometry {
    const char* name;
    int left, top, width, height;
    int innerLeft, innerTop;  // a pixel on the position map's frame of the region
};
const Geometry kGeometries[] = {
    {"OwnSize", 200, 100, 640, 480, 594, 16},
    {"Shrunk", 320, 180, 1280, 720, 596, 20},
};

constexpr int kWidth = 640, kHeight = 480;

struct Rgb {
    double r = 0, g = 0, b = 0;
};

const unsigned char* pixel(const std::string& frame, int x, int y) {
    return reinterpret_cast<const unsigned char*>(frame.data()) + (static_cast<std::size_t>(y) * kWidth + x) * 3;
}

Rgb mean(const std::string& frame, int x0, int y0, int x1, int y1) {
    Rgb m;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x, ++n) {
            const unsigned char* p = pixel(frame, x, y);
            m.r += p[0], m.g += p[1], m.b += p[2];
        }
    m.r /= n, m.g /= n, m.b /= n;
    return m;
}

// Halo pixels over the blue screen: yellow blended into blue, neither the screen's
// blue nor the pointer's black or white.
int haloPixels(const std::string& frame, int cx, int cy) {
    int n = 0;
    for (int y = std::max(cy - 20, 0); y < std::min(cy + 20, kHeight); ++y)
        for (int x = std::max(cx - 20, 0); x < std::min(cx + 20, kWidth); ++x) {
            const unsigned char* p = pixel(frame, x, y);
            if (p[0] > 80 && p[1] > 80 && p[2] < 230 && std::abs(p[0] - p[1]) < 50) ++n;
        }
    return n;
}

class OverlayTest : public RecordTest,
                    public ::testing::WithParamInterface<std::tuple<Profile, Geometry>> {
protected:
    void configure(const Profile& p) {
        cfg_->alternateEncoding = p.alternate;
        cfg_->compression = p.compression;
        cfg_->frameRate = "7";
        cfg_->recWidth = kWidth;
        cfg_->recHeight = kHeight;
        cfg_->recordMouseHalo = true;
        cfg_->recordPositionMap = true;
        saveSettings();
    }
    std::string record(const Geometry& g, int seconds, const std::string& out,
                       const std::string& frameMode = "gdi") {
        cfg_->frameMode = frameMode;
        saveSettings();
        auto r = lumoraRecord({"--seconds", std::to_string(seconds), "--no-audio", "--region",
                               std::to_string(g.left) + "," + std::to_string(g.top) + "," +
                                   std::to_string(g.width) + "," + std::to_string(g.height),
                               "--frame-mode", frameMode, "-o", out});
        EXPECT_EQ(r.exitCode, 0) << r.err << engineLog();
        return out;
    }
};

TEST_P(OverlayTest, PointerHaloAndMapShowOverTheScreen) {
    const auto& [p, g] = GetParam();
    configure(p);
    ColourWindow screen(0, 0, 1920, 1080, 0x0000FF);
    ASSERT_TRUE(screen.ok());
    // The middle of the region: the middle of the picture.
    ASSERT_TRUE(warpPointer(g.left + g.width / 2, g.top + g.height / 2));

    const std::string out = record(g, 3, root + "/overlay" + (p.alternate ? ".avi" : ".flv"));
    const std::string frame = decodeFrame(out, 2.0);
    ASSERT_EQ(frame.size(), static_cast<std::size_t>(kWidth) * kHeight * 3);

    EXPECT_GE(haloPixels(frame, kWidth / 2, kHeight / 2), 10) << "no halo around the pointer";
    EXPECT_EQ(haloPixels(frame, kWidth / 2 - 150, kHeight / 2 + 100), 0) << "halo far from the pointer";

    // The map: dark green with a one-pixel yellow frame of the region.
    const Rgb map = mean(frame, 590, 10, 630, 32);
    EXPECT_GT(map.g, 70) << map.r << "," << map.g << "," << map.b;
    EXPECT_LT(map.b, 70) << map.r << "," << map.g << "," << map.b;
    EXPECT_LT(map.r, 60) << map.r << "," << map.g << "," << map.b;
    if (p.lossless) {
        const unsigned char* fill = pixel(frame, 627, 29);
        EXPECT_EQ(fill[0], 0x00);
        EXPECT_EQ(fill[1], 0x64);
        EXPECT_EQ(fill[2], 0x00);
        const unsigned char* edge = pixel(frame, g.innerLeft, g.innerTop);
        EXPECT_EQ(edge[0], 0xFF);
        EXPECT_EQ(edge[1], 0xFF);
        EXPECT_EQ(edge[2], 0x00);
    }

    // The screen, right up to the map and all around the pointer.
    for (auto [x, y] : {std::pair{100, 300}, {560, 20}, {kWidth / 2 + 60, kHeight / 2}, {20, 460}}) {
        const Rgb s = mean(frame, x - 4, y - 4, x + 4, y + 4);
        EXPECT_LT(s.r, 30) << x << "," << y;
        EXPECT_LT(s.g, 30) << x << "," << y;
        EXPECT_GT(s.b, 220) << x << "," << y;
        if (p.lossless) {
            const unsigned char* px = pixel(frame, x, y);
            EXPECT_EQ(px[2], 0xFF) << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, OverlayTest,
                         ::testing::Combine(::testing::ValuesIn(kProfiles), ::testing::ValuesIn(kGeometries)),
                         [](const auto& i) {
                             return std::string(std::get<0>(i.param).name) + std::get<1>(i.param).name;
                         });

class MovingPointerTest : public OverlayTest {};

// The screen stays still while the pointer moves: the mirror source then reports no
// change, the picture is not composed again, and the pointer's old place must be put
// back from what it covered.
TEST_P(MovingPointerTest, LeavesNothingWhereItWas) {
    const auto& [p, g] = GetParam();
    configure(p);
    ColourWindow screen(0, 0, 1920, 1080, 0x0000FF);
    ASSERT_TRUE(screen.ok());
    // Output places: A at (200, 200), B at (500, 350).
    const int ax = g.left + 200, ay = g.top + 200, bx = g.left + 500, by = g.top + 350;
    ASSERT_TRUE(warpPointer(ax, ay));

    const std::string work = workFile();
    std::atomic<bool> moved{false};
    std::thread mover([&] {
        // Once the recording has begun (its work file exists), give it a while at A.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(work) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        moved = warpPointer(bx, by);
    });
    const std::string out = record(g, 6, root + "/moving" + (p.alternate ? ".avi" : ".flv"), "mirror");
    mover.join();
    ASSERT_TRUE(moved.load());

    // Every picture stored (the FLV codecs store none while nothing changes).
    const auto all = proctest::run({"/usr/bin/ffmpeg", "-v", "error", "-i", out, "-f", "rawvideo",
                                    "-pix_fmt", "rgb24", "-"},
                                   60000);
    const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
    const std::size_t frames = all.out.size() / frameBytes;
    ASSERT_GE(frames, 2u);
    bool seenAtA = false;
    for (std::size_t i = 0; i < frames && !seenAtA; ++i) {
        const std::string f = all.out.substr(i * frameBytes, frameBytes);
        seenAtA = haloPixels(f, 200, 200) >= 10 && haloPixels(f, 500, 350) == 0;
    }
    EXPECT_TRUE(seenAtA) << "the pointer was never at its first place";
    const std::string last = all.out.substr((frames - 1) * frameBytes, frameBytes);
    EXPECT_GE(haloPixels(last, 500, 350), 10) << "the pointer is not at its new place";
    EXPECT_EQ(haloPixels(last, 200, 200), 0) << "the pointer left a trace";
    const Rgb old = mean(last, 185, 185, 215, 215);
    EXPECT_LT(old.r, 30);
    EXPECT_GT(old.b, 220);
}

// The planar format (Sorenson) and a packed one (Screen Video).
INSTANTIATE_TEST_SUITE_P(Profiles, MovingPointerTest,
                         ::testing::Combine(::testing::Values(kProfiles[0], kProfiles[1]),
                                            ::testing::Values(kGeometries[0])),
                         [](const auto& i) { return std::string(std::get<0>(i.param).name); });

}  // namespace
}  // namespace rectest
