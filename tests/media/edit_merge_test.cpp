// The voice-over merge: video packets shifted along the replay map, the voice-over as sound.
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/UException.h"
#include "edit_fixture.h"

using namespace edittest;

namespace {

constexpr int kRate = 8000;

// Decodes the whole file's sound on every call, then measures the dominant frequency over the
// quarter second that starts at `second`.
double toneAt(const std::string& file, double second) {
    const auto s = flvtest::decodeAudio(file, kRate);
    return flvtest::dominantFrequency(s, static_cast<size_t>(second * kRate), kRate / 4, kRate);
}

TEST(Merge, OnePauseDelaysTheLaterVideoAndTheVoiceOverIsTheSound) {
    TempDir dir;
    const std::string video = dir.file("rec.flv"), voice = dir.file("KivexWrk2.flv"), out = dir.file("out.flv");
    Clip clip;
    clip.frames = 60;
    clip.toneHz = 440;
    makeRecording(video, clip);
    makeVoiceOver(voice, 9.0, 1000);
    const std::string videoBefore = flvtest::fileBytes(video);

    FlashVideoEncoder w;
    // With this map the test expects video before 2.0 s to keep its times and video after it to
    // move 2500 ms later, which is 4.5 s minus 2.0 s.
    w.merge_flv_files_with_map(video, voice, out, VoiceOverMap{{2.0, 0}, {4.5, 1}});
    // The merge must leave its video input byte for byte as it was.
    EXPECT_EQ(flvtest::fileBytes(video), videoBefore);

    const auto in = readPackets(video, AVMEDIA_TYPE_VIDEO);
    const auto got = readPackets(out, AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(got.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(got[i].data, in[i].data) << "packet " << i;
        // One MP3 frame (26 ms) and one picture period of slack around the switch points.
        if (in[i].dts < 1900) {
            EXPECT_EQ(got[i].dts, in[i].dts) << "packet " << i;
        }
        if (in[i].dts > 2200) {
            // Packets between 1900 and 2200 ms are not checked; later ones must be shifted by 2500
            // ms, give or take 60 ms.
            EXPECT_NEAR(static_cast<double>(got[i].dts - in[i].dts), 2500.0, 60.0) << "packet " << i;
        }
    }
    // The recording's own 440 Hz tone must be gone: both before the pause (1 s) and after it (6
    // s), the sound is the voice-over's 1000 Hz.
    EXPECT_NEAR(toneAt(out, 1.0), 1000, 10);
    EXPECT_NEAR(toneAt(out, 6.0), 1000, 10);
    EXPECT_EQ(flvtest::streamOf(flvtest::streams(out), "audio")["codec_name"], "mp3");
}

TEST(Merge, EmptyMapKeepsTimesAndFillsAShortVoiceOverWithSilence) {
    TempDir dir;
    const std::string video = dir.file("rec.flv"), voice = dir.file("vo.flv"), out = dir.file("out.flv");
    Clip clip;
    clip.frames = 60;
    makeRecording(video, clip);
    makeVoiceOver(voice, 2.0, 1000);
    FlashVideoEncoder w;
    // An empty map shifts nothing, so every video packet must keep its time.
    w.merge_flv_files_with_map(video, voice, out, {});
    const auto in = readPackets(video, AVMEDIA_TYPE_VIDEO);
    const auto got = readPackets(out, AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(got.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(got[i].dts, in[i].dts);
    const auto s = flvtest::decodeAudio(out, kRate);
    // The window from 0.5 to 0.75 s lies inside the 2 s voice-over.
    EXPECT_NEAR(flvtest::dominantFrequency(s, kRate / 2, kRate / 4, kRate), 1000, 10);
    EXPECT_GT(flvtest::rms(s, kRate / 2, kRate / 4), 1000);
    // The window from 4 to 5 s comes after the voice-over has ended.
    EXPECT_LT(flvtest::rms(s, 4 * kRate, kRate), 50) << "silence after the voice-over";
    // 60 pictures at 10 fps make 6 s of video; 5.7 s leaves room for the last frames.
    EXPECT_GE(static_cast<double>(s.size()) / kRate, 5.7) << "the sound lasts as long as the video";
}

TEST(Merge, BadInputFailsAndLeavesTheTargetAlone) {
    TempDir dir;
    const std::string video = dir.file("rec.flv"), voice = dir.file("vo.flv"), target = dir.file("KivexWrk.flv");
    makeRecording(video, Clip{});
    makeVoiceOver(voice, 3.0, 1000);
    // The target holds known bytes, and each failing merge below must leave them exactly as they
    // were.
    flvtest::run("echo precious > " + flvtest::quote(target));
    const std::string text = dir.file("notes.flv");
    flvtest::run("echo hello > " + flvtest::quote(text));
    struct Case {
        std::string video, voice, expect;
    } cases[] = {
        {dir.file("missing.flv"), voice, "Couldn't open video file"},
        {voice, voice, "Couldn't find video stream information in"},
        {video, dir.file("missing.flv"), "Couldn't open audio file"},
        {video, video + "x", "Couldn't open audio file"},
        {text, voice, "FlashVideoEncoder::merge_flv_files_with_map: Error"},
    };
    // The cases are a missing video, a sound-only file used as the video, a missing voice-over, a
    // name with an "x" added that does not exist, and a text file that opens but fails later with
    // the general error text.
    for (const Case& c : cases) {
        FlashVideoEncoder w;
        try {
            w.merge_flv_files_with_map(c.video, c.voice, target, {{1.0, 0}, {2.0, 1}});
            ADD_FAILURE() << "no error for " << c.video << " + " << c.voice;
        } catch (const UException& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
        EXPECT_EQ(flvtest::fileBytes(target), "precious\n");
    }
}

}  // namespace

// A damaged recording whose pictures leap days ahead: the merge refuses it at once
// rather than fill the leap with days of silence (fuzzing found the hang).
TEST(Merge, PictureTimesLeapingDaysAheadAreRefusedAtOnce) {
    TempDir dir;
    const std::string video = dir.file("rec.flv"), damaged = dir.file("damaged.flv"), voice = dir.file("vo.flv"),
                      out = dir.file("out.flv");
    Clip clip;
    clip.frames = 40;
    makeRecording(video, clip);
    makeVoiceOver(voice, 1.0, 1000);
    // The setts filter adds 550000000 to the timestamps of every packet from the 20th on, counting
    // from 0; in FLV's millisecond time base that is 550000 s, over six days.
    const std::string cmd = "ffmpeg -v error -y -i '" + video + "' -c copy -bsf:v \"setts=ts='if(gte(N,20),TS+550000000,TS)'\" '" +
                            damaged + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto leap = readPackets(damaged, AVMEDIA_TYPE_VIDEO);
    ASSERT_GT(leap.back().dts, 500000000) << "the damaged copy has no leap";

    // The time limit catches a merge that fills the leap with silence instead of refusing it.
    const auto started = std::chrono::steady_clock::now();
    FlashVideoEncoder w;
    try {
        w.merge_flv_files_with_map(damaged, voice, out, {});
        FAIL() << "the damaged recording was merged";
    } catch (const UException& e) {
        EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(std::filesystem::exists(out));
    // The undamaged recording still merges.
    FlashVideoEncoder again;
    // A fresh encoder merges the undamaged recording to the same output path, so the refusal left
    // nothing behind that blocks a later merge.
    again.merge_flv_files_with_map(video, voice, out, {});
    EXPECT_TRUE(std::filesystem::exists(out));
}
