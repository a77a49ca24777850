// MP4 (H.264 + AAC) recorded live: `lumora record -o x.mp4` picks the format for one
// recording; the file is a plain MP4 with its index in front, 4:2:0 pictures of the
// screen's size at a constant 30 a second, as long as the recording, with the tone
// that played.
#include <algorithm>

#include "RecordFixture.h"

namespace rectest {
namespace {

double ratio(const std::string& rate) {
    const auto slash = rate.find('/');
    if (slash == std::string::npos) return std::atof(rate.c_str());
    const double den = std::atof(rate.c_str() + slash + 1);
    return den > 0 ? std::atof(rate.c_str()) / den : 0;
}

std::ptrdiff_t indexOf(const std::vector<std::string>& boxes, const std::string& type) {
    const auto it = std::find(boxes.begin(), boxes.end(), type);
    return it == boxes.end() ? -1 : it - boxes.begin();
}

using Mp4Recording = RecordTest;

TEST_F(Mp4Recording, ChosenByTheOutputNameIsAFinishedH264AacFileOfTheScreen) {
    // FLV in the settings: the name alone picks MP4, for this recording only.
    ASSERT_FALSE(cfg_->mp4Recording);
    saveSettings();
    audiotest::Tone tone(1000, 25);
    ASSERT_TRUE(tone.ok());
    audiotest::Child clock({"xclock", "-update", "1"});

    const std::string out = root + "/out.mp4";
    auto r = lumoraRecord({"--seconds", "5", "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err << engineLog();
    EXPECT_TRUE(logHas("Video encoder: libx264", 1000)) << "the log does not say which encoder was used";

    const Probe info = probe(out);
    ASSERT_TRUE(info.ok);
    const auto* v = info.stream("video");
    const auto* a = info.stream("audio");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr) << "no sound track";
    EXPECT_EQ(v->at("codec_name"), "h264");
    EXPECT_EQ(a->at("codec_name"), "aac");
    EXPECT_EQ(v->at("pix_fmt"), "yuv420p");
    EXPECT_EQ(v->at("width"), "1920") << "not the screen's size";
    EXPECT_EQ(v->at("height"), "1080");
    // Constant frame rate: the stated and the average rate are both 30.
    EXPECT_NEAR(ratio(v->at("r_frame_rate")), 30.0, 0.01) << v->at("r_frame_rate");
    EXPECT_NEAR(ratio(v->at("avg_frame_rate")), 30.0, 0.01) << v->at("avg_frame_rate");
    // Every frame slot holds a picture: the count fits the length within one frame.
    const double videoSeconds = std::atof(v->at("duration").c_str());
    const double frames = std::atof(v->at("nb_frames").c_str());
    EXPECT_NEAR(frames / 30.0, videoSeconds, 1.0 / 30 + 1e-6);
    // Five seconds, give or take one frame; the client stops by its own clock.
    EXPECT_GE(info.duration(), 5.0 - (1.0 / 30 + 0.01));
    EXPECT_LE(info.duration(), 5.0 + 1.0 / 30 + 0.35);
    EXPECT_NEAR(std::atof(a->at("duration").c_str()), videoSeconds, 0.1) << "sound and pictures differ in length";

    // A normal MP4, index first: no fragments left, moov before the media.
    const auto boxes = mp4Boxes(out);
    ASSERT_GE(indexOf(boxes, "moov"), 0);
    ASSERT_GE(indexOf(boxes, "mdat"), 0);
    EXPECT_LT(indexOf(boxes, "moov"), indexOf(boxes, "mdat")) << "the index is not in front";
    EXPECT_EQ(indexOf(boxes, "moof"), -1) << "still fragmented; " << engineLog();

    const auto sound = decodeAudio(out);
    ASSERT_GT(sound.size(), 22050u * 3);
    std::vector<int16_t> middle(sound.begin() + 22050 * 2, sound.begin() + 22050 * 3);
    EXPECT_NEAR(audiotest::dominantFrequency(middle, 22050), 1000, 10);
    EXPECT_GT(audiotest::rms(middle), 1000);

    // The settings are as they were: the next recording is FLV again.
    CConfig after(CConfig::Program::Recorder);
    after.setBaseFolder(dataFolder);
    after.load();
    EXPECT_FALSE(after.mp4Recording);
}

}  // namespace
}  // namespace rectest
