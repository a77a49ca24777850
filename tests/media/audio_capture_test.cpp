// Capture through the wave audio manager: a tone played into the null sink arrives
// in the sound queue in blocks of the requested size and format, at its frequency.
#include <gtest/gtest.h>

#include "AudioFixture.h"
#include "common/UException.h"
#include "engine/media/CWaveAudioMgr.h"

using namespace audiotest;

using AudioCapture = AudioTest;

namespace {

// Tallies from draining a manager's queue: the recorded sound joined end to end, how many blocks
// came, how many were short, and a flag that drops to false once any block breaks the size rules.
struct Taken {
    std::vector<int16_t> sound;
    int blocks = 0;
    int shortBlocks = 0;
    bool sizesRight = true;
};

// Calls take until it returns something other than 1, so it empties the queue. Each block must
// have capacity and data size equal to blockBytes and recorded in 1..capacity. Only the recorded
// bytes become samples, so a short last block adds no padding. For example, a 2940-byte block at
// 16-bit mono holds 1470 samples, a fifteenth of a second at 22050 Hz.
Taken takeAll(CWaveAudioMgr& wam, unsigned blockBytes) {
    Taken t;
    std::vector<uint8_t> data;
    unsigned capacity = 0, recorded = 0;
    while (wam.take(data, capacity, recorded) == 1) {
        ++t.blocks;
        if (capacity != blockBytes || data.size() != blockBytes || recorded == 0 || recorded > capacity)
            t.sizesRight = false;
        // A block with recorded below capacity is counted as short; the tests allow only the one
        // cut off by the stop.
        if (recorded < capacity) ++t.shortBlocks;
        const auto s = samples(data, recorded);
        t.sound.insert(t.sound.end(), s.begin(), s.end());
    }
    return t;
}

}  // namespace

// The device is the null sink's monitor, and the fixture's Silence must report ok before recording
// starts. The second StartRecording argument is 0 here, which the device tests show means the
// configured volume.
TEST_F(AudioCapture, ToneArrivesInBlocksOfTheRequestedSizeAtItsFrequency) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    Silence running;
    ASSERT_TRUE(running.ok());
    CWaveAudioMgr wam;
    ASSERT_EQ(wam.selectDevice(idx), 1);
    // One MP3 frame of 22.05 kHz mono: what the encoder asks for.
    const unsigned frame = 1152 * 2;
    // 1152 samples of 2 bytes make a frame of 2304 bytes, and bufferSize must give back that exact
    // size, unrounded.
    ASSERT_EQ(wam.StartRecording(int(frame), 0), 1);
    EXPECT_EQ(wam.bufferSize(), frame);
    EXPECT_TRUE(wam.isRecording());

    Tone tone(440, 1.5);
    ASSERT_TRUE(tone.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // stop comes before close, and close(false) keeps the queued blocks so that takeAll can still
    // drain them after the recording ends.
    wam.stop();
    wam.close(false);
    EXPECT_FALSE(wam.isRecording());

    const Taken t = takeAll(wam, frame);
    EXPECT_TRUE(t.sizesRight);
    EXPECT_LE(t.shortBlocks, 1) << "only the block in progress at the stop is short";
    // 1.5 s of 22050 Hz is about 28.7 blocks; the start and stop take a little.
    EXPECT_GE(t.blocks, 20);
    EXPECT_LE(t.blocks, 40);
    // More than 11025 samples puts mid above 5512, so the window of 4096 samples on either side of
    // it stays inside the sound.
    ASSERT_GT(t.sound.size(), 22050u / 2);
    // The middle of the capture is well inside the tone.
    const std::size_t mid = t.sound.size() / 2;
    // 8192 samples is about 0.37 s at 22050 Hz, centred on the middle of the capture.
    const std::vector<int16_t> window(t.sound.begin() + long(mid) - 4096,
                                      t.sound.begin() + long(mid) + 4096);
    // An RMS above 3000 shows real tone, not the silence before or after it.
    EXPECT_GT(rms(window), 3000.0);
    EXPECT_NEAR(dominantFrequency(window, 22050), 440.0, 10.0);
    // The init log line records the chosen format and the block size, 2304, which is the frame
    // requested above.
    EXPECT_NE(log().find("Audio init: channels=1; samples/s=22050; bits/sample=16; buffersize=2304"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("Wave recording device successfully opened"), std::string::npos);
    EXPECT_NE(log().find("Wave stop complete"), std::string::npos);
}

// StartRecording(0, 0) takes the default block of 22050 × 2 / 15 = 2940 bytes, so takeAll checks
// every block against 2940.
TEST_F(AudioCapture, DefaultBlockIsAFifteenthOfASecond) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    Silence running;
    ASSERT_TRUE(running.ok());
    CWaveAudioMgr wam;
    ASSERT_EQ(wam.selectDevice(idx), 1);
    ASSERT_EQ(wam.StartRecording(0, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    wam.close(false);
    const Taken t = takeAll(wam, 2940);
    EXPECT_TRUE(t.sizesRight);
    EXPECT_GE(t.blocks, 6);  // about 10 in 0.7 s
}

// discard empties the queue while the recording keeps running; close(true) then drops whatever
// arrived in the next 300 ms.
TEST_F(AudioCapture, CloseWithDiscardLeavesNothingAndDiscardEmptiesTheQueue) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    Silence running;
    ASSERT_TRUE(running.ok());
    CWaveAudioMgr wam;
    ASSERT_EQ(wam.selectDevice(idx), 1);
    ASSERT_EQ(wam.StartRecording(0, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_GT(wam.queued(), 0u);
    wam.discard();
    EXPECT_EQ(wam.queued(), 0u) << "nothing arrives between the discard and this line";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    wam.close(true);
    EXPECT_EQ(wam.queued(), 0u);
    // The outputs are preset to nonzero values so the test can see take clear them when the queue
    // is empty: it returns 0, empties data and zeroes both counts.
    std::vector<uint8_t> data{1, 2, 3};
    unsigned capacity = 7, recorded = 7;
    EXPECT_EQ(wam.take(data, capacity, recorded), 0);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(capacity, 0u);
    EXPECT_EQ(recorded, 0u);
}

TEST_F(AudioCapture, RestartAfterCloseCapturesAgain) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    Silence running;
    ASSERT_TRUE(running.ok());
    CWaveAudioMgr wam;
    ASSERT_EQ(wam.selectDevice(idx), 1);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(wam.StartRecording(0, 0), 1) << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        wam.stop();
        wam.close(false);
        EXPECT_GE(takeAll(wam, 2940).blocks, 2) << round;
    }
}

// -1 is negative, and 22050 * 2 * 60 is a minute of 16-bit mono at 22050 Hz. Both must throw
// UException with the shown text and leave no recording. A fresh manager per size keeps one
// refusal from affecting the next.
TEST_F(AudioCapture, BadBufferSizeIsRefusedWithATextAndNothingRuns) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    for (int size : {-1, 22050 * 2 * 60}) {
        CWaveAudioMgr wam;
        ASSERT_EQ(wam.selectDevice(idx), 1);
        try {
            wam.StartRecording(size, 0);
            // ADD_FAILURE, unlike FAIL, lets the isRecording check still run.
            ADD_FAILURE() << "accepted " << size;
        } catch (const UException& e) {
            EXPECT_STREQ(e.what(), "Invalid parameter passed");
        }
        EXPECT_FALSE(wam.isRecording());
    }
}

// The manager goes out of scope with no stop or close. Its destructor must end the recorder thread
// within 3 s and log the exit.
TEST_F(AudioCapture, DestroyingARunningManagerEndsCapture) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    const auto t0 = std::chrono::steady_clock::now();
    {
        CWaveAudioMgr wam;
        ASSERT_EQ(wam.selectDevice(idx), 1);
        ASSERT_EQ(wam.StartRecording(0, 0), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_NE(log().find("Exiting from waveRecorderThread"), std::string::npos);
}

// A block comes with the time its first sample was captured, not the time it arrived:
// a beep played at a known moment is dated at that moment (plus the player's own few
// milliseconds), also in the first second of capture, when the server is slowest to
// hand sound over.
class AudioCaptureDating : public AudioTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AudioCaptureDating, BlocksAreDatedByWhenTheirSoundWasCaptured) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    Silence running;
    ASSERT_TRUE(running.ok());
    // Another program reading the same source changes how the server buffers it.
    std::unique_ptr<Child> reader;
    // When true, a parec process reads the same monitor for the whole test; when false, the
    // manager is the only reader.
    if (GetParam()) {
        reader = std::make_unique<Child>(std::vector<std::string>{
            "sh", "-c", "exec parec --device=lumora_sink.monitor --raw >/dev/null"});
        ASSERT_TRUE(reader->ok());
    }
    BeepPlayer player(22050);
    ASSERT_TRUE(player.ok());
    // take's capture times are compared directly with these values, so both are microseconds on
    // the steady clock.
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // 300 ms puts the beep inside the first second of capture; 1200 ms puts it after.
    for (const int delayMs : {300, 1200}) {
        CWaveAudioMgr wam;
        ASSERT_EQ(wam.selectDevice(idx), 1);
        const unsigned frame = 1152 * 2;
        ASSERT_EQ(wam.StartRecording(int(frame), 0), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        // beepAt is read just before beep, so the measured lateness includes the player's own
        // delay.
        const std::int64_t beepAt = now();
        player.beep();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        wam.stop();
        wam.close(false);

        std::vector<uint8_t> data;
        unsigned capacity = 0, recorded = 0;
        std::int64_t captured = 0, previousEnd = 0, heardAt = 0;
        while (wam.take(data, capacity, recorded, captured) == 1) {
            ASSERT_GT(captured, 0);
            // Blocks follow each other without gaps or overlaps.
            if (previousEnd) {
                // Each block must start within 2 ms of where the previous block's sound ended.
                EXPECT_NEAR(double(captured - previousEnd), 0.0, 2000.0);
            }
            const auto s = samples(data, recorded);
            // The first sample above 3000 in magnitude marks the beep. Its time is captured plus i
            // × 1000000 / 22050 µs; for i = 441 that is 20000 µs. heardAt stays 0 until found,
            // which is why captured must be positive.
            for (std::size_t i = 0; i < s.size() && !heardAt; ++i)
                if (std::abs(int(s[i])) > 3000) heardAt = captured + std::int64_t(i) * 1000000 / 22050;
            // recorded / 2 gives the sample count. For 2304 bytes that is 1152 samples, adding
            // 1152 × 1000000 / 22050 = 52244 µs.
            previousEnd = captured + std::int64_t(recorded / 2) * 1000000 / 22050;
        }
        ASSERT_GT(heardAt, 0) << "the beep was not captured";
        const double late = double(heardAt - beepAt) / 1000.0;
        std::printf("beep after %d ms of capture: dated %+.1f ms from its write\n", delayMs, late);
        // The player's buffer (10 ms) and start, and the sink's timer; never before it was played.
        EXPECT_GE(late, -5.0);
        EXPECT_LE(late, 60.0);
    }
}

// The names give the two runs the suffixes Alone and WithAnotherReader.
INSTANTIATE_TEST_SUITE_P(Readers, AudioCaptureDating, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("WithAnotherReader") : std::string("Alone");
                         });
