// The microphone test: records from the device, pauses, plays the sound back on the
// default output, reports nothing; a device that cannot be selected ends it quietly.
#include <gtest/gtest.h>

#include "AudioFixture.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/media/CMicrophoneTest.h"
#include "platform/AudioCapture.h"

using namespace audiotest;

using MicrophoneTest = AudioTest;

namespace {

// Everything the null sink plays, from now until stopped, with its own capture.
class SinkRecorder {
public:
    static constexpr int kRate = 22050;
    explicit SinkRecorder(const std::string& source) {
        ok_ = cap_.open(source, {1, 16, kRate}, 441 * 2, 60).ok() && cap_.start().ok();
        if (ok_) thread_ = std::thread([this] { loop(); });
    }
    ~SinkRecorder() { finish(); }
    bool ok() const { return ok_; }
    // The sound between two times after the start, in seconds.
    std::vector<int16_t> between(double from, double to) const {
        const auto a = std::min(sound_.size(), std::size_t(from * kRate));
        const auto b = std::min(sound_.size(), std::size_t(to * kRate));
        return {sound_.begin() + long(a), sound_.begin() + long(b)};
    }
    void finish() {
        if (!thread_.joinable()) return;
        stop_ = true;
        cap_.wake();
        thread_.join();
        cap_.close();
    }

private:
    void loop() {
        std::vector<uint8_t> buf(441 * 2);
        while (!stop_) {
            std::size_t n = 0;
            if (cap_.readBlock(buf.data(), buf.size(), n) != platform::AudioCapture::Read::Block) continue;
            const auto s = samples(buf, n);
            sound_.insert(sound_.end(), s.begin(), s.end());
        }
    }
    platform::AudioCapture cap_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<int16_t> sound_;
    bool ok_ = false;
};

}  // namespace

TEST_F(MicrophoneTest, RecordsPausesAndPlaysTheSoundBack) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    MessageRecord m;
    while (CoutboundQueue::instance().pop(m)) {
    }
    Silence running;
    ASSERT_TRUE(running.ok());
    // The "microphone" is the sink's monitor: it hears a half-second tone, then
    // silence; whatever it hears after the pause is the test playing back.
    SinkRecorder sink("lumora_sink.monitor");
    ASSERT_TRUE(sink.ok());
    Tone tone(440, 0.5);
    ASSERT_TRUE(tone.ok());
    const auto t0 = std::chrono::steady_clock::now();
    CMicrophoneTest::Params params{idx, 1500, CMicrophoneTest::kPauseMs, 0};
    std::vector<std::pair<int, int>> levels;
    params.levels = [&levels](int mic, int desktop) { levels.emplace_back(mic, desktop); };
    const int played = CMicrophoneTest::runTest(params);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sink.finish();

    // 1.5 s in blocks of a fifteenth of a second.
    EXPECT_GE(played, 18);
    EXPECT_LE(played, 26);
    // Recording, pause, playback as long as the recording.
    EXPECT_GE(took, 3.2);
    EXPECT_LT(took, 5.5);
    // Silence between the end of the tone and the playback, then the tone again.
    EXPECT_LT(rms(sink.between(0.9, 1.4)), 300.0);
    const auto back = sink.between(1.8, 2.1);
    EXPECT_GT(rms(back), 3000.0);
    EXPECT_NEAR(dominantFrequency(back, SinkRecorder::kRate), 440.0, 10.0);

    // The levels came about ten a second while recording: the tone (half scale, about
    // -6 dBFS) high on the meter, the microphone only, and at the end the meters go.
    ASSERT_GE(levels.size(), 8u);
    int loudest = 0;
    for (const auto& [mic, desktop] : levels) {
        loudest = std::max(loudest, mic);
        EXPECT_EQ(desktop, -1);
    }
    EXPECT_GE(loudest, 80);
    EXPECT_EQ(levels.back(), std::make_pair(-1, -1));
    EXPECT_FALSE(CoutboundQueue::instance().pop(m)) << "the test reports nothing to the client";
    EXPECT_NE(log().find("Starting wave playback"), std::string::npos);
    EXPECT_NE(log().find("Exiting from CWavePlayerThread"), std::string::npos);
    EXPECT_EQ(errorLinesWith(""), 0) << log();
}

TEST_F(MicrophoneTest, UnknownDeviceEndsQuietlyAfterTheCapabilityReport) {
    const int played = CMicrophoneTest::runTest({999, 1000, CMicrophoneTest::kPauseMs, 0});
    EXPECT_EQ(played, -1);
    EXPECT_EQ(errorLinesWith("Specified device identifier is out of range (b)"), 1);
    EXPECT_EQ(errorLinesWith(""), 1) << log();
    EXPECT_EQ(log().find("Unknown exception while testing mike"), std::string::npos);
}

TEST_F(MicrophoneTest, StartedTestsRunOnTheirOwnThreads) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    Silence running;
    ASSERT_TRUE(running.ok());
    CMicrophoneTest tests;
    const auto t0 = std::chrono::steady_clock::now();
    tests.start(idx, 300, 0);
    tests.start(999, 300, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_TRUE(tests.waitAll(10000));
    EXPECT_EQ(tests.running(), 0);
    EXPECT_NE(log().find("Exiting from CWavePlayerThread"), std::string::npos);
}

TEST_F(MicrophoneTest, RecordingTimeOutsideTheLimitsIsRefused) {
    CMicrophoneTest tests;
    for (int ms : {-5, CMicrophoneTest::kMaxRecordMs + 1, 2147483647}) {
        tests.start(0, ms, 0);
        EXPECT_EQ(tests.running(), 0) << ms;
    }
    EXPECT_EQ(errorLinesWith("recording time out of range"), 3) << log();
}

TEST_F(MicrophoneTest, EngineShutdownCutsALongTestShort) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    const auto t0 = std::chrono::steady_clock::now();
    {
        CMicrophoneTest tests;
        tests.start(idx, CMicrophoneTest::kMaxRecordMs, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(tests.running(), 1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}
