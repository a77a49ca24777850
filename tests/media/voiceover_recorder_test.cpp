// The voice-over recorder on the test run's PulseAudio: a tone played into the null
// sink ends up as the only stream of an MP3 FLV beside the work file; pause leaves the
// paused time out; the client hears 15 at the start, 68 once a second, 69 when the
// scale end is passed and 16 at a normal end, or 7 with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "AudioFixture.h"
#include "FlvWriterFixture.h"
#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/media/AudioEncoderThread.h"
#include "platform/Text.h"

using namespace audiotest;
using namespace codes;

namespace {

// SetUp points the process-wide CConfig at a temporary base folder, frame rate "15" and the
// monitor device, saving the previous values. TearDown puts them back, because the configuration
// and CoutboundQueue outlive each test.
class VoiceOverRecorder : public AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        // A skipped test returns here, so the configuration is left untouched.
        if (IsSkipped()) return;
        auto& cfg = CConfig::instance();
        savedBase_ = cfg.baseFolder();
        savedRate_ = cfg.frameRate;
        savedDevice_ = cfg.recordingDeviceIndex;
        cfg.setBaseFolder(base_.path());
        cfg.alternateEncoding = false;
        cfg.frameRate = "15";
        // Recording from the monitor makes the recorder capture whatever the test plays into the
        // null sink; a negative index means no monitor was found.
        cfg.recordingDeviceIndex = monitorIndex();
        ASSERT_GE(cfg.recordingDeviceIndex, 0);
        MessageRecord m;
        // Empties the outbound queue so messages from earlier tests are never counted by await or
        // seen.
        while (CoutboundQueue::instance().pop(m)) {
        }
    }
    void TearDown() override {
        // A test that failed before stop() leaves the thread running; stopIt ends it so the join
        // returns, and a joinable std::thread is not destroyed.
        if (thread_.joinable()) {
            rec_.stopIt();
            thread_.join();
        }
        auto& cfg = CConfig::instance();
        cfg.setBaseFolder(savedBase_);
        cfg.frameRate = savedRate_;
        cfg.recordingDeviceIndex = savedDevice_;
    }

    std::string voiceOverFile() const {
        // The path is derived from the work file path with a "2" before the extension, as
        // VoiceOverPaths checks.
        return AudioEncoderThread::VoiceOverPath(CConfig::instance().workFilePath());
    }

    void start() {
        // The settings are taken from the configuration at this point, so any configuration change
        // a test makes must come before start().
        rec_.AttachQueue(&queue_);
        rec_.UseSettings(RecordingSettings::forVoiceOver(CConfig::instance()));
        thread_ = std::thread([this] { rec_.run(); });
    }
    void command(int code) { queue_.push(origin::Session, code); }
    // Stops through the queue and waits for the thread.
    void stop() {
        // The stop goes through the command queue, as a client's would. The join makes sure the
        // file is finished before it is probed.
        command(icmd::Stop);
        thread_.join();
    }
    // Collects messages until one with the code (and status) arrives.
    std::optional<MessageRecord> await(int code, int statusCode = -1, int timeoutMs = 10000) {
        // Every message popped is kept in seen_, including the matching one, so seen() can still
        // count it later. Only Main-channel messages match, and p2 must equal statusCode unless
        // statusCode is negative. Between rounds it waits at most 100 ms on the queue's event, and
        // it returns nullopt once timeoutMs has passed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            MessageRecord m;
            while (CoutboundQueue::instance().pop(m)) {
                seen_.push_back(m);
                if (m.eType == chan::Main && m.code == code && (statusCode < 0 || m.p2 == statusCode))
                    return m;
            }
            CoutboundQueue::instance().event().wait(100);
        }
        return std::nullopt;
    }
    std::vector<MessageRecord> seen(int code) {
        // Drains the queue first, then filters the whole history, so the count covers the entire
        // test, including messages that await already returned.
        MessageRecord m;
        while (CoutboundQueue::instance().pop(m)) seen_.push_back(m);
        std::vector<MessageRecord> out;
        for (const auto& r : seen_)
            if (r.eType == chan::Main && r.code == code) out.push_back(r);
        return out;
    }
    static void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    TempDir base_;
    CcmdQueue queue_{"VazazorThreadCommandEvent"};
    // The recorder posts to the same outbound queue singleton that await and seen read.
    AudioEncoderThread rec_{CoutboundQueue::instance()};
    std::thread thread_;
    std::vector<MessageRecord> seen_;
    std::string savedBase_, savedRate_;
    int savedDevice_ = 0;
};

TEST(VoiceOverPaths, TwoBeforeTheExtension) {
    struct Case {
        const char* work;
        const char* voice;
    } cases[] = {
        {"/h/Temp/Kivex/KivexWrk.flv", "/h/Temp/Kivex/KivexWrk2.flv"},
        {"/h/Temp/Kivex/KivexWrk.avi", "/h/Temp/Kivex/KivexWrk2.avi"},
        {"/a b/x.y/KivexWrk.flv", "/a b/x.y/KivexWrk2.flv"},
    };
    // Dots and spaces in folder names are left alone; only the file's own extension gets the "2"
    // in front of it.
    for (const auto& c : cases) EXPECT_EQ(AudioEncoderThread::VoiceOverPath(c.work), c.voice) << c.work;
}

TEST(VoiceOverScale, MarkMovesBy60Then120Then240) {
    // The step is 60 below 600, 120 from 600 up to 1200, and 240 from 1200 on; for example, 1080
    // becomes 1200 and 1200 becomes 1440.
    const std::pair<int, int> cases[] = {{60, 120}, {120, 180}, {540, 600}, {600, 720},
                                         {1080, 1200}, {1200, 1440}, {1440, 1680}};
    for (const auto& [mark, next] : cases) EXPECT_EQ(AudioEncoderThread::NextScaleMark(mark), next) << mark;
}

TEST_F(VoiceOverRecorder, ToneBecomesAnMp3OnlyFlvWithPositionReports) {
    Silence running;
    ASSERT_TRUE(running.ok());
    // A leftover of an earlier voice-over is replaced, not appended to.
    std::filesystem::create_directories(std::filesystem::path(voiceOverFile()).parent_path());
    // Stale content written here would appear as a second stream or as garbage if it were appended
    // to, so the one-stream check below also covers this.
    std::ofstream(voiceOverFile()) << "old voice-over";

    Tone tone(440, 6);
    ASSERT_TRUE(tone.ok());
    sleepMs(300);
    start();
    ASSERT_TRUE(await(msg::Status, status::AudioEncoderStarted));
    sleepMs(3600);
    // Recording runs about 3.6 s; the 3.0 floor leaves room for start-up delay.
    EXPECT_GE(rec_.AudioTime(), 3.0) << "the time follows the captured sound while recording";
    stop();
    // Once stopped, AudioTime reads zero instead of keeping the last length.
    EXPECT_EQ(rec_.AudioTime(), 0.0) << "no voice-over is being written any more";

    const auto stopped = await(msg::Status, status::AudioEncoderStopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->p3, 4);
    EXPECT_TRUE(seen(msg::VoiceOverScale).empty()) << "the scale end (60 s) was not reached";
    const auto positions = seen(msg::VoiceOverPosition);
    // About 3.6 s of recording gives reports for seconds 0 through 3, with slack of one either
    // way. Because p2 equals the report's index, the seconds come in order with no gap and no
    // repeat.
    ASSERT_GE(positions.size(), 3u);
    EXPECT_LE(positions.size(), 5u);
    for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i].p2, static_cast<int>(i));
    const auto statuses = seen(msg::Status);
    // Exactly two Status messages, so the position reports did not bring any status with them.
    ASSERT_EQ(statuses.size(), 2u) << "only started and stopped";

    const auto rows = flvtest::streams(voiceOverFile());
    ASSERT_EQ(rows.size(), 1u) << "sound only";
    const auto audio = flvtest::streamOf(rows, "audio");
    EXPECT_EQ(audio.at("codec_name"), "mp3");
    const std::string rate = audio.at("sample_rate");
    EXPECT_TRUE(rate == "11025" || rate == "22050" || rate == "44100") << rate;
    const double length = flvtest::formatDuration(voiceOverFile());
    EXPECT_NEAR(length, 3.6, 0.5);

    const auto sound = flvtest::decodeAudio(voiceOverFile(), 22050);
    ASSERT_GT(sound.size(), 22050u * 2);
    // Measures 8192 samples (about 0.37 s at 22050 Hz) around the middle, away from the ramps at
    // the start and the end.
    const std::size_t mid = sound.size() / 2;
    EXPECT_GT(flvtest::rms(sound, mid - 4096, 8192), 3000.0);
    EXPECT_NEAR(flvtest::dominantFrequency(sound, mid - 4096, 8192, 22050), 440.0, 10.0);
    EXPECT_NE(log().find("Total frames written: "), std::string::npos);
    EXPECT_NE(log().find("Exiting from AudioEncoderThread"), std::string::npos);
}

TEST_F(VoiceOverRecorder, PausedTimeIsLeftOut) {
    Silence running;
    ASSERT_TRUE(running.ok());
    Tone tone(440, 8);
    ASSERT_TRUE(tone.ok());
    sleepMs(300);
    start();
    ASSERT_TRUE(await(msg::Status, status::AudioEncoderStarted));
    // Expected length: 1.5 s recorded, 2 s paused, 1.5 s recorded, so about 3 s. It is measured as
    // wall time minus the 2 s pause so that command and join delays count too.
    const auto t0 = std::chrono::steady_clock::now();
    sleepMs(1500);
    command(icmd::Pause);
    sleepMs(1000);
    // Read 1 s into the pause, so that sound buffered before the pause has been written; over the
    // next second it may grow by at most 0.15 s.
    const double atPause = rec_.AudioTime();
    sleepMs(1000);
    EXPECT_NEAR(rec_.AudioTime(), atPause, 0.15) << "nothing is written while paused";
    command(icmd::Resume);
    sleepMs(1500);
    stop();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(await(msg::Status, status::AudioEncoderStopped));

    const double length = flvtest::formatDuration(voiceOverFile());
    EXPECT_NEAR(length, wall - 2.0, 0.5) << "wall " << wall;
    EXPECT_NE(log().find("AudioEncoderThread: Audio Recorder Pause"), std::string::npos);
    EXPECT_NE(log().find("AudioEncoderThread: Audio Recorder Resumed"), std::string::npos);
    // Pause and resume tell the client nothing.
    EXPECT_EQ(seen(msg::Status).size(), 2u);
}

TEST_F(VoiceOverRecorder, StopWhilePausedKeepsOnlyWhatCameBefore) {
    Silence running;
    ASSERT_TRUE(running.ok());
    Tone tone(440, 6);
    ASSERT_TRUE(tone.ok());
    sleepMs(300);
    start();
    ASSERT_TRUE(await(msg::Status, status::AudioEncoderStarted));
    sleepMs(1500);
    command(icmd::Pause);
    sleepMs(2000);
    stop();
    ASSERT_TRUE(await(msg::Status, status::AudioEncoderStopped));
    // Only the 1.5 s before the pause is kept; stopping while paused adds nothing.
    EXPECT_NEAR(flvtest::formatDuration(voiceOverFile()), 1.5, 0.4);
}

TEST_F(VoiceOverRecorder, ScaleEndMovesWhenTheLengthPassesIt) {
    Silence running;
    ASSERT_TRUE(running.ok());
    start();
    ASSERT_TRUE(await(msg::Status, status::AudioEncoderStarted));
    // This needs over 60 s of capture, hence the 75 s timeout. Because this await keeps every
    // earlier position report in seen_, the next await returns the first report after the scale
    // message.
    const auto scale = await(msg::VoiceOverScale, -1, 75000);
    ASSERT_TRUE(scale);
    // 120 is NextScaleMark(60), the first mark after the 60 s scale end.
    EXPECT_EQ(scale->p2, 120);
    const auto next = await(msg::VoiceOverPosition);
    ASSERT_TRUE(next);
    // The 68 right after the 69 is the first report past 60 s; a busy machine feeds
    // several blocks per tick, so that report can land just after 61 s.
    EXPECT_GE(next->p2, 60) << "69 comes just before the 68 of that second";
    EXPECT_LE(next->p2, 61) << "69 comes just before the 68 of that second";
    stop();
    const auto positions = seen(msg::VoiceOverPosition);
    // One a second: 0 .. 60, each whole second at most once.
    EXPECT_GE(positions.size(), 58u);
    EXPECT_LE(positions.size(), 62u);
    for (std::size_t i = 1; i < positions.size(); ++i) {
        EXPECT_GE(positions[i].p2 - positions[i - 1].p2, 1);
        EXPECT_LE(positions[i].p2 - positions[i - 1].p2, 2);
    }
    // Only the first mark was passed; 120 s was never reached.
    EXPECT_EQ(seen(msg::VoiceOverScale).size(), 1u);
}

TEST_F(VoiceOverRecorder, NoUsableDeviceEndsAtOnceWithTheReason) {
    std::filesystem::create_directories(std::filesystem::path(voiceOverFile()).parent_path());
    std::ofstream(voiceOverFile()) << "an earlier voice-over";
    // No device has index 999, so device selection fails before anything is recorded.
    CConfig::instance().recordingDeviceIndex = 999;
    start();
    const auto err = await(msg::Status, status::EncoderError);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->p3, 2);
    EXPECT_EQ(platform::utf16ToUtf8(err->message),
              "AudioEncoderThread: Init error: AudioEncoderThread::run - wam.selectDevice failed, "
              "disabling audio");
    // The thread ends on its own after the error, so no stop is sent.
    thread_.join();
    EXPECT_FALSE(rec_.IsRunning());
    // The error is the only Status message.
    EXPECT_TRUE(seen(msg::Status).size() == 1u) << "no started, no stopped";
    // The earlier file is removed even though recording never began.
    EXPECT_FALSE(std::filesystem::exists(voiceOverFile())) << "an old voice-over must not be merged instead";
    EXPECT_NE(log().find("Exiting from AudioEncoderThread"), std::string::npos);
}

TEST_F(VoiceOverRecorder, UnwritableWorkFolderIsAnInitError) {
    // A file where the work folder should be.
    std::filesystem::create_directories(base_.file("Temp"));
    // A plain file at Temp/Kivex under the base folder, where the work file path is expected,
    // makes creating the work folder fail.
    std::ofstream(base_.file("Temp/Kivex")) << "not a folder";
    start();
    const auto err = await(msg::Status, status::EncoderError);
    ASSERT_TRUE(err);
    // rfind with position 0 is a starts-with check; the rest of the text depends on the failing
    // call.
    EXPECT_EQ(platform::utf16ToUtf8(err->message).rfind("AudioEncoderThread: Init error: ", 0), 0u);
    thread_.join();
    EXPECT_TRUE(seen(msg::Status).size() == 1u);
}

TEST_F(VoiceOverRecorder, InvalidFrameRateFallsBackTo15) {
    Silence running;
    ASSERT_TRUE(running.ok());
    // The same recorder object and thread_ member are reused for each rate. stop() joins the
    // previous thread before start() assigns a new one, because assigning to a joinable
    // std::thread terminates the program.
    for (const char* rate : {"0", "abc", "-4"}) {
        // The rate is set before start(), because the settings are read there.
        CConfig::instance().frameRate = rate;
        start();
        ASSERT_TRUE(await(msg::Status, status::AudioEncoderStarted)) << rate;
        sleepMs(300);
        stop();
        ASSERT_TRUE(await(msg::Status, status::AudioEncoderStopped)) << rate;
        EXPECT_NE(log().find(std::string("Configuration error - FrameRate contains invalid value: ") + rate +
                             ". Defaulting to 15 fps."),
                  std::string::npos)
            << rate;
    }
}

}  // namespace
