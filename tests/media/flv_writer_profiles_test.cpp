// The four recording profiles: what lands in the file (codecs, tags, size, rate, length)
// and whether the tone recorded with the pictures comes back out.
#include "FlvWriterFixture.h"

using namespace flvtest;

namespace {

// An empty tag string or a zero FLV id means "not checked" for that container: AVI rows have ids
// of 0, FLV rows have empty tags.
struct ProfileCase {
    const char* name;
    bool alternate;
    const char* compression;
    const char* videoCodec;
    const char* audioCodec;
    const char* videoTag;  // AVI: ffprobe's codec_tag (hex); FLV keeps its identifiers in each tag header
    const char* audioTag;
    int flvVideoId;        // FLV: codec identifier stored with each picture and sound tag
    int flvAudioId;
    // The rate given to open_audio; expectedRate is what the file ends up with, e.g. 16000 Hz in
    // becomes 22050 Hz for MP3 in FLV.
    int inputRate;         // the recording device's rate
    int channels;
    int expectedRate;      // what the container can carry
};

std::ostream& operator<<(std::ostream& os, const ProfileCase& c) { return os << c.name; }

class WriterProfile : public ::testing::TestWithParam<ProfileCase> {
protected:
    TempDir dir;
};

// Records one file with the profile through record(), then reads it back through the probe
// helpers, first the streams, then packets and sound.
TEST_P(WriterProfile, FileCarriesTheProfilesStreamsAndTone) {
    const ProfileCase& c = GetParam();
    RecordingSpec spec;
    spec.profile = FlvProfile::choose(c.alternate, c.compression);
    spec.file = dir.file(std::string("KivexWrk") + spec.profile.extension);
    spec.audioRate = c.inputRate;
    spec.channels = c.channels;
    record(spec);

    const auto rows = streams(spec.file);
    ASSERT_EQ(rows.size(), 2u) << "one video and one audio stream";
    Row v = streamOf(rows, "video");
    Row a = streamOf(rows, "audio");
    EXPECT_EQ(v["codec_name"], c.videoCodec);
    // *c.videoTag is false for the empty string, so FLV rows skip the codec_tag check.
    if (*c.videoTag) {
        EXPECT_EQ(v["codec_tag"], c.videoTag);
    }
    if (c.flvVideoId) {
        const auto tags = flvTags(spec.file);
        ASSERT_FALSE(tags.empty());
        // FLV tag type 9 is a picture and 8 is sound; each tag must carry the profile's identifier
        // for its kind.
        for (const FlvTag& t : tags) EXPECT_EQ(t.codec, t.type == 9 ? c.flvVideoId : c.flvAudioId) << "tag at " << t.ms;
    }
    EXPECT_EQ(v["width"], "320");
    EXPECT_EQ(v["height"], "240");
    EXPECT_EQ(v["avg_frame_rate"], "10/1");
    EXPECT_EQ(a["codec_name"], c.audioCodec);
    if (*c.audioTag) {
        EXPECT_EQ(a["codec_tag"], c.audioTag);
    }
    EXPECT_EQ(a["sample_rate"], std::to_string(c.expectedRate));
    // More than two input channels would be stored as two.
    EXPECT_EQ(a["channels"], std::to_string(std::min(c.channels, 2)));

    // 30 pictures at 10 a second: the pictures cover 3 s, one frame period of slack.
    const auto vp = packets(spec.file, "v");
    ASSERT_EQ(vp.size(), 30u);
    // The last picture's time plus one 0.1 s period should reach the 3 s the 30 pictures cover.
    EXPECT_NEAR(vp.back().pts + 0.1, 3.0, 0.1);
    EXPECT_NEAR(formatDuration(spec.file), 3.0, 0.1);

    // Key frames every 6 × frame rate pictures (60 > 30: only the first).
    EXPECT_TRUE(vp.front().key);
    for (size_t i = 1; i < vp.size(); ++i) {
        // Only the FLV codecs are checked for later key frames; huffyuv and mjpeg are not held to
        // this.
        if (c.videoCodec == std::string("flashsv") || c.videoCodec == std::string("flv1")) {
            EXPECT_FALSE(vp[i].key) << "picture " << i;
        }
    }

    // The sound lasts as long as the pictures and is still a 440 Hz tone.
    const int rate = 44100;
    const auto pcm = decodeAudio(spec.file, rate);
    EXPECT_NEAR(double(pcm.size()) / rate, 3.0, 0.15);
    // More than 2 s of sound is required so the frequency and level windows, which start half a
    // second in, lie inside it.
    ASSERT_GT(pcm.size(), size_t(2 * rate));
    EXPECT_NEAR(dominantFrequency(pcm, rate / 2, rate, rate), 440.0, 5.0);
    // A 3000 RMS floor catches a tone that comes back much quieter than it went in.
    EXPECT_GT(rms(pcm, rate / 2, rate), 3000.0) << "the tone keeps its level";
}

// MP3 in FLV is limited to 44100/22050/11025 Hz; MP2 starts at 16000 Hz.
INSTANTIATE_TEST_SUITE_P(
    Profiles, WriterProfile,
    ::testing::Values(
        ProfileCase{"ScreenVideoMp3", false, "lossless", "flashsv", "mp3", "", "", 3, 2, 44100, 2, 44100},
        ProfileCase{"SorensonMp3", false, "lossy", "flv1", "mp3", "", "", 2, 2, 44100, 2, 44100},
        ProfileCase{"HuffyuvMp2", true, "lossless", "huffyuv", "mp2", "0x55594648", "0x0050", 0, 0, 44100, 2, 44100},
        ProfileCase{"MjpegMp2", true, "lossy", "mjpeg", "mp2", "0x47504a4d", "0x0050", 0, 0, 44100, 2, 44100},
        ProfileCase{"Mp3From48kMono", false, "lossy", "flv1", "mp3", "", "", 2, 2, 48000, 1, 44100},
        ProfileCase{"Mp3From16k", false, "lossless", "flashsv", "mp3", "", "", 3, 2, 16000, 2, 22050},
        ProfileCase{"Mp2From11025", true, "lossy", "mjpeg", "mp2", "0x47504a4d", "0x0050", 0, 0, 11025, 1, 16000},
        ProfileCase{"Mp2From48k", true, "lossless", "huffyuv", "mp2", "0x55594648", "0x0050", 0, 0, 48000, 2, 48000}),
    [](const ::testing::TestParamInfo<ProfileCase>& i) { return std::string(i.param.name); });

// Anything other than "lossless" picks the lossy codecs with a 400000 bit rate, the empty string
// included; lossless has a bit rate of 0.
TEST(WriterProfileChoice, SettingsPickCodecsBitRateAndExtension) {
    struct Case { bool alternate; const char* compression; int video; int audio; int bitRate; const char* ext; };
    const Case cases[] = {
        {false, "lossless", AV_CODEC_ID_FLASHSV, AV_CODEC_ID_MP3, 0, ".flv"},
        {false, "lossy", AV_CODEC_ID_FLV1, AV_CODEC_ID_MP3, 400000, ".flv"},
        {false, "", AV_CODEC_ID_FLV1, AV_CODEC_ID_MP3, 400000, ".flv"},
        {true, "lossless", AV_CODEC_ID_HUFFYUV, AV_CODEC_ID_MP2, 0, ".avi"},
        {true, "anything", AV_CODEC_ID_MJPEG, AV_CODEC_ID_MP2, 400000, ".avi"},
    };
    for (const Case& c : cases) {
        const FlvProfile p = FlvProfile::choose(c.alternate, c.compression);
        EXPECT_EQ(p.videoCodec, c.video) << c.compression;
        EXPECT_EQ(p.audioCodec, c.audio) << c.compression;
        EXPECT_EQ(p.videoBitRate, c.bitRate) << c.compression;
        EXPECT_STREQ(p.extension, c.ext) << c.compression;
    }
}

// At 5 pictures a second a six-second gap is 30 pictures, so 65 pictures give key frames at 0, 30
// and 60.
TEST(WriterProfileChoice, ScreenVideoWithoutSoundPutsKeyFramesEverySixSeconds) {
    TempDir dir;
    RecordingSpec spec;
    spec.profile = FlvProfile::choose(false, "lossless");
    spec.file = dir.file("KivexWrk.flv");
    spec.frameRate = 5;
    spec.frames = 65;  // key frames at 0, 30, 60
    // A sound rate of 0 records no sound, so the file has a single stream.
    spec.audioRate = 0;
    record(spec);

    auto rows = streams(spec.file);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["codec_name"], "flashsv");
    const auto tags = flvTagsOf(spec.file, 9);
    ASSERT_EQ(tags.size(), 65u);
    std::vector<size_t> keys;
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(tags[i].codec, 3) << "Screen Video's identifier, picture " << i;
        // frameType 1 in an FLV picture tag marks a key frame.
        if (tags[i].frameType == 1) keys.push_back(i);
    }
    EXPECT_EQ(keys, (std::vector<size_t>{0, 30, 60}));
    const auto vp = packets(spec.file, "v");
    ASSERT_EQ(vp.size(), 65u);
    EXPECT_TRUE(vp[30].key);
    EXPECT_FALSE(vp[31].key);
}

}  // namespace
