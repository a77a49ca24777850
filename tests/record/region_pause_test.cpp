// What is recorded: a region scaled to the recording size shows that region; a
// pause leaves no gap in the file's times.
#include "ColourWindow.h"
#include "RecordFixture.h"

namespace rectest {
namespace {

using RegionTest = RecordTest;

TEST_F(RegionTest, ARegionScaledTo640x480ShowsOnlyThatRegion) {
    cfg_->recWidth = 640;
    cfg_->recHeight = 480;
    saveSettings();
    // Red exactly where the region is, blue all around it.
    ColourWindow around(0, 0, 1920, 1080, 0x0000FF);
    ColourWindow inside(300, 200, 800, 600, 0xFF0000);
    ASSERT_TRUE(around.ok() && inside.ok());
    audiotest::Tone tone(1000, 20);

    const std::string out = root + "/region.flv";
    auto r = lumoraRecord({"--seconds", "3", "--region", "300,200,800,600", "--no-audio", "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const Probe info = probe(out);
    ASSERT_TRUE(info.ok);
    const auto* v = info.stream("video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->at("width"), "640");
    EXPECT_EQ(v->at("height"), "480");
    // --no-audio held for this recording only.
    EXPECT_EQ(info.stream("audio"), nullptr);
    CConfig after(CConfig::Program::Recorder);
    after.setBaseFolder(dataFolder);
    after.load();
    EXPECT_TRUE(after.recordAudio);

    const std::string frame = decodeFrame(out, 2.0);
    ASSERT_EQ(frame.size(), 640u * 480 * 3);
    // Corners and centre, a few pixels in (the codec blurs edges): all red.
    for (auto [x, y] : {std::pair{8, 8}, {631, 8}, {8, 471}, {631, 471}, {320, 240}}) {
        const auto* p = reinterpret_cast<const unsigned char*>(frame.data()) + (y * 640 + x) * 3;
        EXPECT_GT(p[0], 180) << x << "," << y;
        EXPECT_LT(p[2], 80) << x << "," << y;
    }
}

using PauseTest = RecordTest;

TEST_F(PauseTest, TwoSecondsPausedLeaveNoGapInTheTimes) {
    cfg_->compression = "lossy";
    saveSettings();
    audiotest::Tone tone(1000, 20);
    audiotest::Child clock({"xclock", "-update", "1"});

    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted));
    proctest::sleepMs(2000);
    rec.post(cmd::PauseRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderPaused));
    proctest::sleepMs(2000);
    rec.post(cmd::ResumeRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderResumed));
    proctest::sleepMs(2000);
    rec.post(cmd::StopRecording);
    auto stopped = rec.await(msg::Status, status::EncoderStopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->p3, status::StoppedWithFrames);

    const FlvTags tags = readFlv(workFile());
    ASSERT_TRUE(tags.ok);
    ASSERT_GT(tags.videoTimes.size(), 20u);
    std::uint32_t largest = 0;
    for (std::size_t i = 1; i < tags.videoTimes.size(); ++i)
        largest = std::max(largest, tags.videoTimes[i] - tags.videoTimes[i - 1]);
    // A frame period is 143 ms; the pause would show as a 2 s step.
    EXPECT_LT(largest, 500u);
    const Probe info = probe(workFile());
    EXPECT_NEAR(info.duration(), 4.0, 0.4);
    // The sound was discarded while paused: it is as long as the pictures.
    const auto sound = decodeAudio(workFile());
    EXPECT_NEAR(static_cast<double>(sound.size()) / 22050, info.duration(), 0.15);
}

}  // namespace
}  // namespace rectest
