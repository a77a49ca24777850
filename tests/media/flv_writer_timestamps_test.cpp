// Timing: FLV pictures carry the caller's recording times (first at 0), repeated frames
// only move the clock on FLV and are stored again on AVI, and the two stream clocks.
#include "FlvWriterFixture.h"

using namespace flvtest;

namespace {

struct Writer {
    FlashVideoEncoder w;
    AVFrame* pic = nullptr;
    int16_t* samples = nullptr;
    int frameBytes = 0;

    Writer(const FlvProfile& p, const std::string& file, int frameRate, bool sound) {
        pic = w.open_video(p.videoCodec, 160, 120, p.videoBitRate, frameRate, 6 * frameRate,
                           FlashVideoEncoder::kSourcePixelFormat, 16);
        if (sound) samples = w.open_audio(p.audioCodec, FlashVideoEncoder::kAudioBitRate, 44100, 2, frameBytes);
        w.open_flv_file(file);
    }
    void frame(int n, int64_t micros) {
        paintPicture(pic, n);
        w.write_video_frame(pic, micros);
    }
};

std::vector<int64_t> videoMs(const std::string& file) {
    std::vector<int64_t> ms;
    for (const FlvTag& t : flvTagsOf(file, 9)) ms.push_back(t.ms);
    return ms;
}

class FlvTiming : public ::testing::TestWithParam<const char*> {
protected:
    FlvProfile profile() const { return FlvProfile::choose(false, GetParam()); }
    TempDir dir;
};

TEST_P(FlvTiming, PicturesCarryTheGivenTimesFirstAtZero) {
    const std::string file = dir.file("t.flv");
    {
        Writer r(profile(), file, 10, false);
        // The first picture is at 0 whatever it says; a gap (a slow tick) stays a gap; the
        // times after a pause continue without one because the caller leaves it out.
        const int64_t times[] = {50000, 150000, 250000, 1000000, 1100000, 1150000, 1250000};
        for (int i = 0; i < 7; ++i) r.frame(i, times[i]);
        EXPECT_DOUBLE_EQ(r.w.video_time(), 1.35);
        EXPECT_EQ(r.w.close_flv_file(), 0);
    }
    EXPECT_EQ(videoMs(file), (std::vector<int64_t>{0, 150, 250, 1000, 1100, 1150, 1250}));
    const auto vp = packets(file, "v");
    ASSERT_EQ(vp.size(), 7u);
    EXPECT_NEAR(vp[3].pts, 1.0, 1e-6);
    EXPECT_NEAR(vp[6].pts, 1.25, 1e-6);
}

TEST_P(FlvTiming, RepeatedFramesAreNotStoredButMoveTheClock) {
    const std::string file = dir.file("r.flv");
    {
        Writer r(profile(), file, 10, false);
        r.frame(0, 0);
        EXPECT_DOUBLE_EQ(r.w.video_time(), 0.1);
        for (int i = 0; i < 3; ++i) r.w.write_repeated_frame(r.pic);
        EXPECT_DOUBLE_EQ(r.w.video_time(), 0.4);
        EXPECT_EQ(r.w.frame_count(), 1);
        r.frame(1, -1);          // unknown time: the running clock
        r.frame(2, 900000);      // the next real time
        r.w.write_repeated_frame(r.pic);
        EXPECT_DOUBLE_EQ(r.w.video_time(), 1.1);
        EXPECT_EQ(r.w.frame_count(), 3);
        r.w.close_flv_file();
    }
    EXPECT_EQ(videoMs(file), (std::vector<int64_t>{0, 400, 900}));
}

TEST_P(FlvTiming, TimesThatGoBackStillGiveIncreasingTimes) {
    const std::string file = dir.file("b.flv");
    {
        Writer r(profile(), file, 10, false);
        r.frame(0, 0);
        r.frame(1, 200000);
        r.frame(2, 150000);  // a clock step backwards must not make the muxer refuse the file
        r.frame(3, 200000);
        r.frame(4, 400000);
        r.w.close_flv_file();
    }
    const auto ms = videoMs(file);
    ASSERT_EQ(ms.size(), 5u);
    for (size_t i = 1; i < ms.size(); ++i) EXPECT_GT(ms[i], ms[i - 1]) << i;
    EXPECT_EQ(ms.back(), 400);
}

INSTANTIATE_TEST_SUITE_P(FlvCodecs, FlvTiming, ::testing::Values("lossless", "lossy"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "lossless" ? "ScreenVideo" : "Sorenson";
                         });

class AviTiming : public ::testing::TestWithParam<const char*> {
protected:
    TempDir dir;
};

TEST_P(AviTiming, RepeatedFramesAreStoredAndTimesFollowTheFrameCount) {
    const std::string file = dir.file("r.avi");
    {
        Writer r(FlvProfile::choose(true, GetParam()), file, 10, false);
        r.frame(0, 0);
        r.w.write_repeated_frame(r.pic);
        r.w.write_repeated_frame(r.pic);
        r.frame(1, 900000);  // AVI has one slot a period: the time argument is not used
        EXPECT_DOUBLE_EQ(r.w.video_time(), 0.4);
        EXPECT_EQ(r.w.frame_count(), 4);
        r.w.close_flv_file();
    }
    const auto vp = packets(file, "v");
    ASSERT_EQ(vp.size(), 4u);
    for (size_t i = 0; i < vp.size(); ++i) EXPECT_NEAR(vp[i].pts, 0.1 * double(i), 1e-6) << i;
    EXPECT_NEAR(formatDuration(file), 0.4, 0.01);
}

INSTANTIATE_TEST_SUITE_P(AviCodecs, AviTiming, ::testing::Values("lossless", "lossy"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "lossless" ? "Huffyuv" : "Mjpeg";
                         });

TEST(WriterClocks, AudioTimeCountsTheSamplesHandedOver) {
    TempDir dir;
    const std::string file = dir.file("a.flv");
    FlashVideoEncoder w;
    EXPECT_EQ(w.audio_time(), 0.0);
    EXPECT_EQ(w.video_time(), 0.0);
    const FlvProfile p = FlvProfile::choose(false, "lossy");
    AVFrame* pic = w.open_video(p.videoCodec, 160, 120, p.videoBitRate, 10, 60, FlashVideoEncoder::kSourcePixelFormat, 16);
    int frameBytes = 0;
    int16_t* samples = w.open_audio(p.audioCodec, 64000, 44100, 2, frameBytes);
    EXPECT_EQ(frameBytes, 1152 * 2 * 2) << "one MP3 frame of 16-bit stereo";
    w.open_flv_file(file);

    Tone tone;
    // LAME holds its first frames back (its start-up delay): those calls store nothing and
    // must not fail.
    tone.fill(samples, frameBytes);
    EXPECT_NO_THROW(w.write_audio_frame(samples));
    EXPECT_DOUBLE_EQ(w.audio_time(), 1152.0 / 44100);
    for (int i = 1; i < 40; ++i) {
        tone.fill(samples, frameBytes);
        w.write_audio_frame(samples);
    }
    EXPECT_DOUBLE_EQ(w.audio_time(), 40 * 1152.0 / 44100);
    paintPicture(pic, 0);
    w.write_video_frame(pic, 0);
    w.close_flv_file();

    // The sound starts at 0 like the pictures and its frames follow each other.
    const auto audio = flvTagsOf(file, 8);
    ASSERT_GE(audio.size(), 40u);
    EXPECT_EQ(audio.front().ms, 0);
    for (size_t i = 1; i < audio.size(); ++i) {
        const double expected = 1000.0 * 1152 * double(i) / 44100;
        EXPECT_NEAR(double(audio[i].ms), expected, 1.0) << i;
        EXPECT_EQ(audio[i].codec, 2);
    }
}

TEST(WriterClocks, NoAudioStreamMeansAudioTimeZero) {
    TempDir dir;
    Writer r(FlvProfile::choose(false, "lossless"), dir.file("n.flv"), 5, false);
    r.frame(0, 0);
    EXPECT_EQ(r.w.audio_time(), 0.0);
    EXPECT_DOUBLE_EQ(r.w.video_time(), 0.2);
    EXPECT_FALSE(r.w.has_audio());
}

}  // namespace

namespace {

// First sample (at or after from) louder than the threshold; -1 when none.
long onsetOf(const std::vector<int16_t>& s, std::size_t from, int threshold) {
    for (std::size_t i = from; i < s.size(); ++i)
        if (std::abs(static_cast<int>(s[i])) > threshold) return static_cast<long>(i);
    return -1;
}

// The sample handed over at audio time t must be heard at t + audio_delay() in the
// file: the encoder's priming sits at the start of the stream, and whoever times the
// sound has to allow for it.
class WriterSoundDelay : public ::testing::TestWithParam<int> {};

TEST_P(WriterSoundDelay, TheFirstSampleHandedOverIsHeardAfterTheEncodersDelay) {
    const int rate = GetParam();
    TempDir dir;
    const std::string file = dir.file("d.flv");
    FlashVideoEncoder w;
    const FlvProfile p = FlvProfile::choose(false, "lossy");
    AVFrame* pic = w.open_video(p.videoCodec, 160, 120, p.videoBitRate, 10, 60, FlashVideoEncoder::kSourcePixelFormat, 16);
    int frameBytes = 0;
    int16_t* samples = w.open_audio(p.audioCodec, 64000, rate, 1, frameBytes);
    w.open_flv_file(file);
    // LAME's delay: 576 samples of its own and 529 of the decoder's.
    EXPECT_NEAR(w.audio_delay(), 1105.0 / rate, 0.5 / rate);

    // Silence, then a loud tone from sample `onset` of the input on.
    const int frame = frameBytes / 2;
    const long onset = 5L * frame + 300;
    for (long start = 0; start < 20L * frame; start += frame) {
        for (int i = 0; i < frame; ++i) {
            const long n = start + i;
            samples[i] = n < onset ? 0 : static_cast<int16_t>(20000 * std::sin(2 * M_PI * 440.0 * double(n - onset) / rate));
        }
        w.write_audio_frame(samples);
    }
    paintPicture(pic, 0);
    w.write_video_frame(pic, 0);
    w.close_flv_file();

    const auto sound = decodeAudio(file, rate);
    const long heard = onsetOf(sound, 0, 2000);
    ASSERT_GE(heard, 0);
    // A millisecond: the tone rises within its first samples.
    EXPECT_NEAR(double(heard) / rate, 1105.0 / rate + double(onset) / rate, 0.001)
        << "heard at sample " << heard << ", handed over at " << onset;
}

INSTANTIATE_TEST_SUITE_P(Rates, WriterSoundDelay, ::testing::Values(22050, 44100));

}  // namespace
