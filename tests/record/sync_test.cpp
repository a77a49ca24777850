// Sound and pictures are in step from the first second: a window turning white and a
// beep played at the same moment come out within one picture period of each other in
// the file, at 7 and 15 frames a second, whether the engine is the only program
// reading the sound source or another one reads it too (which changes how soon the
// sound server hands the sound over).
#include <cmath>
#include <cstdlib>

#include "ColourWindow.h"
#include "RecordFixture.h"
#include "media/FlvWriterFixture.h"

namespace rectest {
namespace {

constexpr int kRate = 22050;
constexpr int kWidth = 160, kHeight = 120;

// Start times (s) of the beeps: a loud sample after at least 300 ms of quiet.
std::vector<double> beepOnsets(const std::vector<int16_t>& s) {
    std::vector<double> out;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::abs(static_cast<int>(s[i])) > 3000) {
            if (quiet >= kRate * 3 / 10) out.push_back(static_cast<double>(i) / kRate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

// Times (s) of the pictures that turn white after a dark one.
std::vector<double> flashOnsets(const std::string& file) {
    const auto frames = flvtest::probe(file, "-select_streams v:0 -show_entries frame=pts_time");
    const std::string raw = flvtest::run("ffmpeg -v error -i " + flvtest::quote(file) +
                                         " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt gray - 2>/dev/null");
    const std::size_t size = static_cast<std::size_t>(kWidth) * kHeight;
    std::vector<double> out;
    bool dark = false;
    for (std::size_t f = 0; f < frames.size() && (f + 1) * size <= raw.size(); ++f) {
        double sum = 0;
        for (std::size_t i = 0; i < size; ++i) sum += static_cast<unsigned char>(raw[f * size + i]);
        const double mean = sum / static_cast<double>(size);
        const auto t = frames[f].find("pts_time");
        if (t == frames[f].end()) continue;
        if (mean > 160 && dark) out.push_back(std::atof(t->second.c_str()));
        dark = mean < 60;
    }
    return out;
}

struct SyncCase {
    int fps;
    bool otherReader;
    bool mp4 = false;
};

class SoundPictureSync : public RecordTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SoundPictureSync, AFlashAndABeepAtOneMomentAreWithinOnePicturePeriod) {
    const SyncCase c = GetParam();
    cfg_->frameRate = std::to_string(c.fps);
    cfg_->compression = "lossy";
    cfg_->recWidth = kWidth;
    cfg_->recHeight = kHeight;
    cfg_->mp4FrameRate = std::to_string(c.fps);
    cfg_->mp4Width = kWidth;
    cfg_->mp4Height = kHeight;
    saveSettings();

    audiotest::Silence running;
    ASSERT_TRUE(running.ok());
    std::unique_ptr<audiotest::Child> reader;
    if (c.otherReader) {
        // parec as it comes, its own buffering and all, on the engine's source.
        reader = std::make_unique<audiotest::Child>(std::vector<std::string>{
            "sh", "-c", "exec parec --device=lumora_sink.monitor --raw >/dev/null"});
        ASSERT_TRUE(reader->ok());
    }
    audiotest::BeepPlayer player(kRate);
    ASSERT_TRUE(player.ok());
    ColourWindow black(0, 0, 1920, 1080, 0x000000);
    ASSERT_TRUE(black.ok());

    const std::string out = root + (c.mp4 ? "/sync.mp4" : "/sync.flv");
    audiotest::Child recording({lumoraPath(), "record", "--seconds", "7", "-o", out});
    ASSERT_TRUE(recording.ok());
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", 30000)) << engineLog();

    constexpr int kFlashes = 3;
    for (int i = 0; i < kFlashes; ++i) {
        proctest::sleepMs(1200);
        player.beep();
        {
            ColourWindow white(0, 0, 1920, 1080, 0xFFFFFF);
            proctest::sleepMs(500);
        }
    }
    ASSERT_TRUE(recording.wait(60000)) << engineLog();
    ASSERT_TRUE(std::filesystem::exists(out)) << engineLog();

    const auto flashes = flashOnsets(out);
    const auto beeps = beepOnsets(decodeAudio(out, kRate));
    ASSERT_EQ(flashes.size(), static_cast<std::size_t>(kFlashes)) << engineLog();
    ASSERT_EQ(beeps.size(), static_cast<std::size_t>(kFlashes));
    const double period = 1.0 / c.fps;
    for (int i = 0; i < kFlashes; ++i)
        std::printf("flash %d: picture %.3f s, sound %.3f s, offset %+.0f ms\n", i, flashes[i], beeps[i],
                    (flashes[i] - beeps[i]) * 1000);
    // The offset, as a metronome measures it (the mean), within one picture period;
    // each flash on its own may add the half period by which picture sampling
    // scatters it around that.
    double mean = 0;
    for (int i = 0; i < kFlashes; ++i) {
        mean += (flashes[i] - beeps[i]) / kFlashes;
        EXPECT_NEAR(flashes[i] - beeps[i], 0.0, 1.5 * period)
            << "flash " << i << " at " << flashes[i] << " s, its beep at " << beeps[i] << " s";
    }
    EXPECT_NEAR(mean, 0.0, period);
}

// A pause takes its time out of pictures and sound alike: a flash and beep after the
// resume are in step as before it, and the one made while paused is in neither.
TEST_F(RecordTest, SoundAndPicturesStayInStepAcrossAPause) {
    constexpr int kFps = 15;
    constexpr double kPeriod = 1.0 / kFps;
    cfg_->frameRate = std::to_string(kFps);
    cfg_->compression = "lossy";
    cfg_->recWidth = kWidth;
    cfg_->recHeight = kHeight;
    saveSettings();
    audiotest::Silence running;
    ASSERT_TRUE(running.ok());
    audiotest::BeepPlayer player(kRate);
    ASSERT_TRUE(player.ok());
    ColourWindow black(0, 0, 1920, 1080, 0x000000);
    ASSERT_TRUE(black.ok());
    auto flashAndBeep = [&] {
        player.beep();
        ColourWindow white(0, 0, 1920, 1080, 0xFFFFFF);
        proctest::sleepMs(500);
    };

    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted)) << engineLog();
    proctest::sleepMs(1200);
    flashAndBeep();
    rec.post(cmd::PauseRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderPaused));
    proctest::sleepMs(600);
    flashAndBeep();
    proctest::sleepMs(600);
    rec.post(cmd::ResumeRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderResumed));
    proctest::sleepMs(1200);
    flashAndBeep();
    proctest::sleepMs(800);
    rec.post(cmd::StopRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStopped)) << engineLog();

    const auto flashes = flashOnsets(workFile());
    const auto beeps = beepOnsets(decodeAudio(workFile(), kRate));
    ASSERT_EQ(flashes.size(), 2u) << "the flash made while paused is not recorded";
    ASSERT_EQ(beeps.size(), 2u) << "the beep made while paused is not recorded";
    double mean = 0;
    for (int i = 0; i < 2; ++i) {
        std::printf("flash %d: picture %.3f s, sound %.3f s, offset %+.0f ms\n", i, flashes[i], beeps[i],
                    (flashes[i] - beeps[i]) * 1000);
        mean += (flashes[i] - beeps[i]) / 2;
        EXPECT_NEAR(flashes[i] - beeps[i], 0.0, 1.5 * kPeriod) << "flash " << i;
    }
    EXPECT_NEAR(mean, 0.0, kPeriod);
}

INSTANTIATE_TEST_SUITE_P(Rates, SoundPictureSync,
                         ::testing::Values(SyncCase{7, false}, SyncCase{7, true}, SyncCase{15, false},
                                           SyncCase{15, true}),
                         [](const ::testing::TestParamInfo<SyncCase>& i) {
                             return std::to_string(i.param.fps) + "fps" +
                                    (i.param.otherReader ? "WithAnotherReader" : "Alone");
                         });

// MP4 (H.264 + AAC, picked by the output's name) at its own 30 frames a second.
INSTANTIATE_TEST_SUITE_P(Mp4, SoundPictureSync, ::testing::Values(SyncCase{30, false, true}, SyncCase{15, false, true}),
                         [](const ::testing::TestParamInfo<SyncCase>& i) {
                             return std::to_string(i.param.fps) + "fps";
                         });

}  // namespace
}  // namespace rectest
