// Voice-overs through the real engine: commands 59/61/62/71 drive the session's
// recorder only while a replay runs, 59 starts one recorder per voice-over and 71
// re-arms it; `lumora voiceover` gives a recording a new sound track.
#include <chrono>
#include <filesystem>

#include "RecordFixture.h"
#include "media/FlvWriterFixture.h"

namespace rectest {
namespace {

using VoiceOverSession = RecordTest;

std::string voiceOverFile(const CConfig& cfg) { return cfg.workFolder() + "KivexWrk2.flv"; }

TEST_F(VoiceOverSession, StartsOncePerVoiceOverOnlyWhileReplaying) {
    saveSettings();
    audiotest::Silence running;
    ASSERT_TRUE(running.ok());
    Recorder rec;
    ASSERT_TRUE(rec.connect());

    // Not replaying (Standby): refused.
    rec.post(cmd::StartVoiceOver);
    ASSERT_TRUE(logHas("Received invalid command for Standby state: 59", 10000)) << engineLog();
    EXPECT_FALSE(rec.await(msg::Status, status::AudioEncoderStarted, 1000));

    rec.post(cmd::SetDetailedState, dstate::Playing);
    rec.post(cmd::ClearReplayMap);
    rec.post(cmd::StartVoiceOver);
    rec.post(cmd::StartVoiceOver);
    ASSERT_TRUE(rec.await(msg::Status, status::AudioEncoderStarted)) << engineLog();
    const auto t0 = std::chrono::steady_clock::now();
    // The echo of 15 moved the engine to Dubbing, where 59 is still taken and ignored.
    rec.post(cmd::StartVoiceOver);
    proctest::sleepMs(1500);
    rec.post(cmd::PauseVoiceOver);
    proctest::sleepMs(1500);
    rec.post(cmd::ResumeVoiceOver);
    proctest::sleepMs(1500);
    rec.post(cmd::StopVoiceOver);
    auto stopped = rec.await(msg::Status, status::AudioEncoderStopped);
    ASSERT_TRUE(stopped) << engineLog();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(stopped->p3, 4);

    int starts = 0;
    for (const auto& m : rec.seen(msg::Status)) starts += m.p2 == status::AudioEncoderStarted;
    EXPECT_EQ(starts, 1) << "59 starts one recorder per voice-over";
    EXPECT_GE(rec.seen(msg::VoiceOverPosition).size(), 2u);
    EXPECT_TRUE(logHas("AudioEncoderThread: Audio Recorder Pause", 2000));
    EXPECT_TRUE(logHas("AudioEncoderThread: Audio Recorder Resumed", 2000));

    const auto p = probe(voiceOverFile(*cfg_));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.streams.size(), 1u);
    ASSERT_NE(p.stream("audio"), nullptr);
    EXPECT_EQ(p.stream("audio")->at("codec_name"), "mp3");
    EXPECT_NEAR(p.duration(), wall - 1.5, 0.7) << "the pause is left out; wall " << wall;

    // 71 re-armed 59: the next voice-over starts.
    rec.post(cmd::StartVoiceOver);
    ASSERT_TRUE(rec.await(msg::Status, status::AudioEncoderStarted)) << engineLog();
    proctest::sleepMs(1000);
    rec.post(cmd::StopVoiceOver);
    ASSERT_TRUE(rec.await(msg::Status, status::AudioEncoderStopped));
    rec.post(cmd::SetDetailedState, dstate::Ready);
}

TEST_F(VoiceOverSession, AnUnusableDeviceIsReportedWithItsReason) {
    cfg_->recordingDevice = "999";
    saveSettings();
    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.post(cmd::SetDetailedState, dstate::Playing);
    rec.post(cmd::StartVoiceOver);
    auto err = rec.await(msg::Status, status::EncoderError);
    ASSERT_TRUE(err) << engineLog();
    EXPECT_EQ(err->p3, 2);
    EXPECT_EQ(Recorder::text(*err),
              "AudioEncoderThread: Init error: AudioEncoderThread::run - wam.selectDevice failed, "
              "disabling audio");
    // The session cleans up the ended recorder; stopping it is harmless.
    rec.post(cmd::SetDetailedState, dstate::Playing);
    rec.post(cmd::StopVoiceOver);
    EXPECT_FALSE(logHas("Timeout waiting for AudioEncoder Thread to finish.", 2000));
    EXPECT_TRUE(rec.alive());
}

TEST_F(VoiceOverSession, LumoraVoiceoverReplacesTheSoundAndKeepsTheVideo) {
    saveSettings();
    audiotest::Silence running;
    ASSERT_TRUE(running.ok());
    const std::string recording = root + "/recording.flv";
    auto made = lumoraRecord({"--seconds", "4", "-o", recording});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    const std::string out = root + "/with-voice.flv";
    audiotest::Tone tone(880, 8);
    ASSERT_TRUE(tone.ok());
    proctest::sleepMs(300);
    auto r = proctest::run({lumoraPath(), "voiceover", recording, "--seconds", "3", "-o", out}, 90000);
    ASSERT_EQ(r.exitCode, 0) << r.err << engineLog();
    EXPECT_EQ(r.out, out + "\n");

    const auto before = probe(recording), after = probe(out);
    ASSERT_TRUE(after.ok);
    ASSERT_NE(after.stream("video"), nullptr);
    ASSERT_NE(after.stream("audio"), nullptr);
    EXPECT_EQ(after.stream("video")->at("codec_name"), before.stream("video")->at("codec_name"));
    EXPECT_EQ(after.stream("video")->at("width"), before.stream("video")->at("width"));
    EXPECT_NEAR(after.duration(), before.duration(), 1.0);
    const auto sound = decodeAudio(out);
    ASSERT_GT(sound.size(), 22050u * 2);
    EXPECT_NEAR(flvtest::dominantFrequency(sound, 22050 / 2, 16384, 22050), 880.0, 15.0);
    EXPECT_GT(flvtest::rms(sound, 22050 / 2, 16384), 3000.0);
}

// The replay is paused twice for 1.5 s while the narrator goes on, a beep marking each
// pause. Through the door, as the player does it: the merged file's pictures stand
// still for 1.5 s at each pause and then run on 1.5 s and 3 s later, and each beep
// is heard where its pause holds the pictures, all within one picture period (the
// map keeps fractions of a second from the voice-over clock to the merge).
TEST_F(VoiceOverSession, ReplayPausesOfOneAndAHalfSecondsDelayThePicturesByThatMuch) {
    constexpr int kFps = 15;
    constexpr double kPeriod = 1.0 / kFps;
    constexpr int kRate = 22050;
    saveSettings();
    // A replayed recording whose every picture is stored: 9 s at 15 pictures a second.
    const std::string recording = root + "/replayed.flv";
    {
        flvtest::RecordingSpec spec;
        spec.profile = FlvProfile::choose(false, "lossy");
        spec.file = recording;
        spec.width = 160;
        spec.height = 120;
        spec.frameRate = kFps;
        spec.frames = 9 * kFps;
        spec.audioRate = kRate;
        spec.channels = 1;
        flvtest::record(spec);
    }
    const FlvTags original = readFlv(recording);
    ASSERT_TRUE(original.ok);
    ASSERT_EQ(original.videoTimes.size(), static_cast<std::size_t>(9 * kFps));

    audiotest::Silence running;
    ASSERT_TRUE(running.ok());
    audiotest::BeepPlayer player(kRate);
    ASSERT_TRUE(player.ok());
    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.post(cmd::SetDetailedState, dstate::Playing);
    rec.post(cmd::ClearReplayMap);
    rec.post(cmd::StartVoiceOver);
    ASSERT_TRUE(rec.await(msg::Status, status::AudioEncoderStarted)) << engineLog();
    for (int i = 0; i < 2; ++i) {
        proctest::sleepMs(1300);
        player.beep();
        rec.post(cmd::ReplayPausedResumed, 0);
        proctest::sleepMs(1500);
        rec.post(cmd::ReplayPausedResumed, 1);
    }
    proctest::sleepMs(1500);
    rec.postText(cmd::MergeVoiceOver, recording);
    ASSERT_TRUE(rec.await(msg::MergeDone, -1, 60000)) << engineLog();
    rec.post(cmd::SetDetailedState, dstate::Ready);

    const FlvTags merged = readFlv(workFile());
    ASSERT_TRUE(merged.ok);
    ASSERT_EQ(merged.videoTimes.size(), original.videoTimes.size()) << "every picture is kept";
    // Where the pictures stop: the time the next one would have had without the hold,
    // and by how much the pictures after it are later than in the recording.
    std::vector<double> holdsAt, delays;
    double delay = 0;
    for (std::size_t i = 0; i < merged.videoTimes.size(); ++i) {
        const double now = (double(merged.videoTimes[i]) - double(original.videoTimes[i])) / 1000.0;
        if (now > delay + kPeriod) {
            holdsAt.push_back(double(original.videoTimes[i]) / 1000.0 + delay);
            delays.push_back(now);
        }
        delay = std::max(delay, now);
    }
    ASSERT_EQ(delays.size(), 2u) << "two holds";
    EXPECT_NEAR(delays[0], 1.5, kPeriod);
    EXPECT_NEAR(delays[1], 3.0, kPeriod);

    // Each beep, spoken as the replay paused, is heard during the picture the replay
    // stopped on (the one before the hold), within one period of its middle.
    const auto sound = decodeAudio(workFile(), kRate);
    std::vector<double> beeps;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < sound.size(); ++i) {
        if (std::abs(int(sound[i])) > 3000) {
            if (quiet >= kRate / 2) beeps.push_back(double(i) / kRate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    ASSERT_EQ(beeps.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        std::printf("hold %d: pictures stop at %.3f s, delayed %.3f s; beep at %.3f s\n", i, holdsAt[i],
                    delays[i], beeps[i]);
        EXPECT_NEAR(holdsAt[i] - kPeriod / 2, beeps[i], kPeriod) << "hold " << i;
    }
}

using VoiceoverVerb = proctest::Session;

TEST_F(VoiceoverVerb, BadArgumentsAreRefusedBeforeTheEngineIsAsked) {
    const std::string existing = root + "/exists.flv";
    proctest::writeText(existing, "x");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {{}, 2, "name the recording"},
        {{existing, "--seconds", "0"}, 2, "--seconds needs"},
        {{existing, "--seconds", "abc"}, 2, "--seconds needs"},
        {{existing, "--bogus"}, 2, "unknown argument"},
        {{existing, existing}, 2, "only one recording"},
        {{root + "/missing.flv"}, 1, "is not a recording file"},
        {{root}, 1, "is not a recording file"},
        {{existing, "-o", existing}, 1, "already exists"},
        {{existing, "-o", root + "/no/such/folder/out.flv"}, 1, "does not exist"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{proctest::kLumora, "voiceover"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = proctest::run(argv, 20000);
        EXPECT_EQ(r.exitCode, c.exitCode) << argv.size() << " " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_FALSE(proctest::doorListening(engineDoor)) << "no engine was started";
}

}  // namespace
}  // namespace rectest
