// Keys and clicks in the video: with the option on, a key combination typed with
// xdotool shows as its label in the box at the bottom middle of the picture, and a
// click as a red ring around the pointer, in the decoded file; what is typed into a
// window titled as a password prompt shows nothing.
#include <atomic>
#include <filesystem>
#include <thread>

#include "ColourWindow.h"
#include "RecordFixture.h"
#include "engine/media/FrameComposer.h"

namespace rectest {
namespace {

constexpr int kWidth = 640, kHeight = 480;
constexpr int kLeft = 200, kTop = 100;  // the region, recorded at its own size

class KeysTest : public RecordTest {
protected:
    static const unsigned char* px(const std::string& f, int x, int y) {
        return reinterpret_cast<const unsigned char*>(f.data()) + (static_cast<std::size_t>(y) * kWidth + x) * 3;
    }
    static bool red(const unsigned char* p) { return p[0] > 120 && p[1] < 90 && p[2] < 170; }
    static bool screenBlue(const unsigned char* p) { return p[0] < 40 && p[1] < 40 && p[2] > 200; }
    static bool xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return proctest::run(argv, 10000).exitCode == 0;
    }
};

TEST_F(KeysTest, ComboLabelAtTheBottomAndClickRingAtThePointer) {
    cfg_->showKeysAndClicks = true;
    cfg_->compression = "lossless";
    cfg_->alternateEncoding = false;
    cfg_->frameRate = "10";
    cfg_->recWidth = kWidth;
    cfg_->recHeight = kHeight;
    cfg_->recordMouseHalo = false;
    cfg_->recordPositionMap = false;
    saveSettings();
    ColourWindow screen(0, 0, 1920, 1080, 0x0000FF);
    ASSERT_TRUE(screen.ok());
    // A prompt outside the recorded region: only its title tells what it is.
    ColourWindow prompt(1500, 800, 300, 150, 0x808080);
    ASSERT_TRUE(prompt.ok());
    const int pointerX = 150, pointerY = 200;  // in the picture
    ASSERT_TRUE(warpPointer(kLeft + pointerX, kTop + pointerY));

    const std::string work = workFile();
    std::atomic<bool> typed{false}, clicked{false};
    std::thread hands([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(work) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        const bool secret = prompt.focus("Enter password for alice") && xdotool({"type", "--delay", "20", "hunter2"});
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        typed = secret && focusPointerRoot() && xdotool({"key", "ctrl+shift+t"});
        clicked = xdotool({"click", "1"});
    });
    const std::string out = root + "/keys.flv";
    auto r = lumoraRecord({"--seconds", "5", "--no-audio", "--frame-mode", "gdi", "--region",
                           std::to_string(kLeft) + "," + std::to_string(kTop) + "," + std::to_string(kWidth) + "," +
                               std::to_string(kHeight),
                           "-o", out});
    hands.join();
    ASSERT_EQ(r.exitCode, 0) << r.err << engineLog();
    ASSERT_TRUE(typed.load() && clicked.load()) << "xdotool failed";

    const auto all = proctest::run({"/usr/bin/ffmpeg", "-v", "error", "-i", out, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                   60000);
    const std::size_t frameBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;
    const std::size_t frames = all.out.size() / frameBytes;
    ASSERT_GE(frames, 10u);

    const CaptureRect box = FrameComposer::KeyLabelBox("Ctrl+Shift+T", kWidth, kHeight);
    ASSERT_GT(box.width, 20) << "no font for the label";
    bool labelSeen = false, ringSeen = false, stray = false;
    std::size_t lastLabel = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::string f = all.out.substr(i * frameBytes, frameBytes);
        // The label: a dark box exactly where the composer puts "Ctrl+Shift+T" (so
        // neither shorter nor longer text), white text in it, the screen around it.
        const int midY = box.top + box.height / 2;
        int dark = 0, white = 0;
        for (int y = box.top + 1; y < box.top + box.height - 1; ++y)
            for (int x = box.left + 1; x < box.left + box.width - 1; ++x) {
                const unsigned char* p = px(f, x, y);
                if (p[2] < 100) ++dark;
                if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++white;
            }
        const int inside = (box.width - 2) * (box.height - 2);
        const bool label = dark > inside / 2 && white > 20 && screenBlue(px(f, box.left - 3, midY)) &&
                           screenBlue(px(f, box.left + box.width + 2, midY)) && screenBlue(px(f, box.left + 2, box.top - 3));
        if (label) {
            labelSeen = true;
            lastLabel = i;
        } else {
            // Nothing else ever darkens the bottom middle: not the password typed.
            EXPECT_FALSE(dark > inside / 4) << "a label other than the combination in picture " << i;
        }
        // The ring: red pixels around the pointer, none elsewhere.
        int near = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                if (!red(px(f, x, y))) continue;
                const int dx = x - pointerX, dy = y - pointerY;
                if (dx * dx + dy * dy <= 30 * 30) ++near;
                else stray = true;
            }
        if (near >= 20) ringSeen = true;
    }
    EXPECT_TRUE(labelSeen) << "no \"Ctrl+Shift+T\" label at the bottom middle";
    EXPECT_TRUE(ringSeen) << "no ring around the pointer";
    EXPECT_FALSE(stray) << "red pixels away from the pointer";
    // The label goes after its moment: the last pictures show the screen again.
    EXPECT_LT(lastLabel + 3, frames) << "the label never went away";
    const std::string last = all.out.substr((frames - 1) * frameBytes, frameBytes);
    EXPECT_TRUE(screenBlue(px(last, box.left + box.width / 2, box.top + box.height / 2)));
}

}  // namespace
}  // namespace rectest
