// Every recorded picture is one whole picture of the screen, and every file lasts
// as long as its recording: a screen that repaints itself in one colour after
// another never shows two colours in one decoded frame, whatever the capture
// method; a still screen is recorded for its whole length, with and without sound.
#include <unistd.h>

#include <regex>

#include "ColourWindow.h"
#include "FlipWindow.h"
#include "RecordFixture.h"

namespace rectest {
namespace {

struct Method {
    const char* name;
    const char* frameMode;
};

// The frames of a recording as one column of pixels each (x = column), rgb24.
std::vector<std::string> decodeColumn(const std::string& file, int column, int height) {
    auto r = proctest::run({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-vf",
                            "crop=1:ih:" + std::to_string(column) + ":0", "-f", "rawvideo", "-pix_fmt",
                            "rgb24", "-"},
                           120000);
    std::vector<std::string> frames;
    const std::size_t bytes = static_cast<std::size_t>(height) * 3;
    for (std::size_t pos = 0; pos + bytes <= r.out.size(); pos += bytes) frames.push_back(r.out.substr(pos, bytes));
    return frames;
}

class WholePictureTest : public RecordTest, public ::testing::WithParamInterface<Method> {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        cfg_->portNumber = 20000 + static_cast<int>(::getpid() % 20000);
        cfg_->recordMouseHalo = false;
    }
    bool needsVnc() const { return std::string(GetParam().frameMode) == "vnc"; }
};

TEST_P(WholePictureTest, AScreenRepaintedWholeIsNeverRecordedTorn) {
    if (needsVnc() && ::access("/usr/bin/x11vnc", X_OK) != 0) GTEST_SKIP() << "x11vnc is not installed";
    // 1080p, lossless, at the highest frame rate: the largest pictures, the
    // shortest time between them, and colours kept exactly.
    cfg_->alternateEncoding = true;
    cfg_->compression = "lossless";
    cfg_->frameRate = "15";
    cfg_->recWidth = 1920;
    cfg_->recHeight = 1080;
    cfg_->frameMode = GetParam().frameMode;
    saveSettings();
    ASSERT_TRUE(warpPointer(1910, 1075));
    // The VNC server scans the screen in tiles over time: repainting slower than
    // a scan keeps its own updates whole, so a tear can only come from us.
    FlipWindow flipper(1920, 1080, needsVnc() ? 150 : 7);
    ASSERT_TRUE(flipper.ok());

    const std::string out = root + "/torn.avi";
    auto r = lumoraRecord({"--seconds", "4", "--no-audio", "--frame-mode", GetParam().frameMode, "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err << engineLog();

    const auto frames = decodeColumn(out, 960, 1080);
    ASSERT_GE(frames.size(), 20u) << engineLog();
    std::set<int> coloursSeen;
    int torn = 0;
    std::string first;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        std::set<int> inFrame;
        const std::string& col = frames[f];
        for (std::size_t y = 0; y < 1080; ++y)
            inFrame.insert(FlipWindow::colourIndex(static_cast<unsigned char>(col[y * 3]),
                                                   static_cast<unsigned char>(col[y * 3 + 1]),
                                                   static_cast<unsigned char>(col[y * 3 + 2])));
        coloursSeen.insert(inFrame.begin(), inFrame.end());
        if (inFrame.size() != 1 && torn++ == 0) {
            first = "frame " + std::to_string(f) + ":";
            // Where the colours change down the column.
            int last = -2;
            for (std::size_t y = 0; y < 1080; ++y) {
                const int c = FlipWindow::colourIndex(static_cast<unsigned char>(col[y * 3]),
                                                      static_cast<unsigned char>(col[y * 3 + 1]),
                                                      static_cast<unsigned char>(col[y * 3 + 2]));
                if (c != last) first += " y" + std::to_string(y) + "=" + std::to_string(c);
                last = c;
            }
        }
    }
    EXPECT_EQ(torn, 0) << "torn frames out of " << frames.size() << ", first: " << first;
    // The screen really moved under the recording.
    EXPECT_GE(coloursSeen.size(), 4u) << "flips: " << flipper.flips();
    EXPECT_EQ(coloursSeen.count(-1), 0u) << "a colour that is none of the palette's";
}

INSTANTIATE_TEST_SUITE_P(Methods, WholePictureTest,
                         ::testing::Values(Method{"ScreenCopy", "gdi"}, Method{"Mirror", "mirror"},
                                           Method{"Vnc", "vnc"}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
struct LengthCase {
    const char* name;
    const char* frameMode;
    bool alternate;
    const char* compression;
    bool sound;
    bool moving;
};

class FileLengthTest : public RecordTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(FileLengthTest, TheFileLastsAsLongAsTheRecording) {
    const LengthCase c = GetParam();
    if (std::string(c.frameMode) == "vnc" && ::access("/usr/bin/x11vnc", X_OK) != 0)
        GTEST_SKIP() << "x11vnc is not installed";
    cfg_->portNumber = 20000 + static_cast<int>(::getpid() % 20000);
    cfg_->alternateEncoding = c.alternate;
    cfg_->compression = c.compression;
    cfg_->frameRate = "7";
    cfg_->recWidth = 640;
    cfg_->recHeight = 480;
    cfg_->frameMode = c.frameMode;
    saveSettings();
    ColourWindow still(0, 0, 1920, 1080, 0x305070);
    ASSERT_TRUE(still.ok());
    std::unique_ptr<FlipWindow> moving;
    if (c.moving) moving = std::make_unique<FlipWindow>(400, 300, 50);
    ASSERT_TRUE(warpPointer(1910, 1075));

    const std::string out = root + "/length" + (c.alternate ? ".avi" : ".flv");
    std::vector<std::string> args = {"--seconds", "4", "--frame-mode", c.frameMode, "-o", out};
    if (!c.sound) args.push_back("--no-audio");
    auto r = lumoraRecord(args);
    ASSERT_EQ(r.exitCode, 0) << r.err << engineLog();

    // The recorded time as the encoder measured it at the stop.
    const std::string log = engineLog();
    const std::regex line("Recorded time: ([0-9.]+) s");
    double recorded = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        recorded = std::stod((*it)[1]);
    ASSERT_GT(recorded, 0) << log;
    EXPECT_NEAR(recorded, 4.0, 0.5);

    const Probe p = probe(out);
    ASSERT_TRUE(p.ok);
    // Within one frame period; 10 ms more for the timer's period of whole
    // milliseconds (143 ms against 1/7 s: 0.3 % of the length).
    EXPECT_NEAR(p.duration(), recorded, 1.0 / 7 + 0.01) << "ffprobe's length";
    EXPECT_EQ(p.stream("audio") != nullptr, c.sound);

    auto info = proctest::run({lumoraPath(), "info", out}, 30000);
    ASSERT_EQ(info.exitCode, 0) << info.err;
    std::smatch lm;
    ASSERT_TRUE(std::regex_search(info.out, lm, std::regex("length ([0-9]+) s"))) << info.out;
    // Whole seconds of the same length.
    EXPECT_LT(std::abs(std::stoi(lm[1]) - p.duration()), 1.0) << info.out;
}

constexpr LengthCase kLengths[] = {
    // A still screen through every method and profile, without sound.
    {"StillScreenCopyScreenVideo", "gdi", false, "lossless", false, false},
    {"StillScreenCopySorenson", "gdi", false, "lossy", false, false},
    {"StillScreenCopyHuffyuv", "gdi", true, "lossless", false, false},
    {"StillScreenCopyMjpeg", "gdi", true, "lossy", false, false},
    {"StillMirrorScreenVideo", "mirror", false, "lossless", false, false},
    {"StillMirrorSorenson", "mirror", false, "lossy", false, false},
    {"StillMirrorHuffyuv", "mirror", true, "lossless", false, false},
    {"StillMirrorMjpeg", "mirror", true, "lossy", false, false},
    {"StillVncScreenVideo", "vnc", false, "lossless", false, false},
    {"StillVncSorenson", "vnc", false, "lossy", false, false},
    {"StillVncHuffyuv", "vnc", true, "lossless", false, false},
    {"StillVncMjpeg", "vnc", true, "lossy", false, false},
    // With sound: every profile (the sound is padded to the pictures' end).
    {"StillMirrorScreenVideoSound", "mirror", false, "lossless", true, false},
    {"StillMirrorSorensonSound", "mirror", false, "lossy", true, false},
    {"StillMirrorHuffyuvSound", "mirror", true, "lossless", true, false},
    {"StillMirrorMjpegSound", "mirror", true, "lossy", true, false},
    // A moving screen through every method.
    {"MovingScreenCopySorensonSound", "gdi", false, "lossy", true, true},
    {"MovingMirrorSorenson", "mirror", false, "lossy", false, true},
    {"MovingVncScreenVideo", "vnc", false, "lossless", false, true},
};

INSTANTIATE_TEST_SUITE_P(Table, FileLengthTest, ::testing::ValuesIn(kLengths),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace rectest
