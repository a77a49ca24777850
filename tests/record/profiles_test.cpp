// A 5 s recording in each of the four profiles, made with `lumora record`: the
// file has the profile's codecs, codec tags, frame rate, size and duration, and
// its sound is the tone that played meanwhile.
#include "RecordFixture.h"

namespace rectest {
namespace {

struct Profile {
    const char* name;
    bool alternate;
    const char* compression;
    const char* ext;
    const char* video;  // ffprobe codec names
    const char* audio;
    int flvVideoId;     // FLV codec ids in the tags; -1 for AVI
    int flvAudioId;
    const char* aviVideoTag;  // AVI fourcc / audio format tag
    const char* aviAudioTag;
};

const Profile kProfiles[] = {
    {"ScreenVideoMp3", false, "lossless", ".flv", "flashsv", "mp3", 3, 2, nullptr, nullptr},
    {"SorensonMp3", false, "lossy", ".flv", "flv1", "mp3", 2, 2, nullptr, nullptr},
    {"HuffyuvMp2", true, "lossless", ".avi", "huffyuv", "mp2", -1, -1, "HFYU", "0x0050"},
    {"MjpegMp2", true, "lossy", ".avi", "mjpeg", "mp2", -1, -1, "MJPG", "0x0050"},
};

class ProfileTest : public RecordTest, public ::testing::WithParamInterface<Profile> {};

TEST_P(ProfileTest, FiveSecondsHaveTheProfilesStreamsAndTheTone) {
    const Profile& p = GetParam();
    cfg_->alternateEncoding = p.alternate;
    cfg_->compression = p.compression;
    cfg_->frameRate = "7";
    saveSettings();
    audiotest::Tone tone(1000, 25);
    ASSERT_TRUE(tone.ok());
    audiotest::Child clock({"xclock", "-update", "1"});

    const std::string out = root + "/out" + p.ext;
    auto r = lumoraRecord({"--seconds", "5", "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(out), std::string::npos);
    EXPECT_NE(r.err.find("recording 0:04"), std::string::npos) << r.err;

    const Probe info = probe(out);
    ASSERT_TRUE(info.ok);
    const auto* v = info.stream("video");
    const auto* a = info.stream("audio");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr) << "no sound track";
    EXPECT_EQ(v->at("codec_name"), p.video);
    EXPECT_EQ(a->at("codec_name"), p.audio);
    EXPECT_EQ(v->at("width"), "640");
    EXPECT_EQ(v->at("height"), "480");
    // FLV keeps no frame rate per stream; ffprobe then guesses it from the times.
    const std::string rate = v->at("r_frame_rate");
    const auto slash = rate.find('/');
    ASSERT_NE(slash, std::string::npos);
    EXPECT_NEAR(std::atof(rate.c_str()) / std::atof(rate.c_str() + slash + 1), 7.0, 0.05) << rate;
    // Five seconds, give or take one frame period; the client stops by its own
    // clock, so the stop command may arrive a little late on a loaded machine.
    EXPECT_GE(info.duration(), 5.0 - (1.0 / 7 + 0.01));
    EXPECT_LE(info.duration(), 5.0 + 1.0 / 7 + 0.35);

    if (p.flvVideoId >= 0) {
        const FlvTags tags = readFlv(out);
        ASSERT_TRUE(tags.ok);
        ASSERT_FALSE(tags.videoCodecs.empty());
        ASSERT_FALSE(tags.audioFormats.empty());
        for (int id : tags.videoCodecs) EXPECT_EQ(id, p.flvVideoId);
        for (int id : tags.audioFormats) EXPECT_EQ(id, p.flvAudioId);
    } else {
        EXPECT_EQ(v->at("codec_tag_string"), p.aviVideoTag);
        EXPECT_EQ(a->at("codec_tag"), p.aviAudioTag);
    }

    const auto sound = decodeAudio(out);
    ASSERT_GT(sound.size(), 22050u * 3);
    // One second from the middle.
    std::vector<int16_t> middle(sound.begin() + 22050 * 2, sound.begin() + 22050 * 3);
    EXPECT_NEAR(audiotest::dominantFrequency(middle, 22050), 1000, 10);
    EXPECT_GT(audiotest::rms(middle), 1000);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTest, ::testing::ValuesIn(kProfiles),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace rectest
