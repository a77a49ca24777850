// A sound server that goes away during a recording: the recorder thread ends with
// the error, the consumer sees it and still takes what was captured, nothing hangs.
#include <gtest/gtest.h>

#include "AudioFixture.h"
#include "engine/media/CWaveAudioMgr.h"

using namespace audiotest;

using AudioServerLoss = AudioTest;

TEST_F(AudioServerLoss, KilledServerEndsCaptureWithAnErrorAndKeepsTheQueue) {
    PrivatePulse server;
    ASSERT_TRUE(server.ok()) << "a private pulseaudio could not be started";
    ServerOverride useIt(server.server());
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    Silence running;
    ASSERT_TRUE(running.ok());

    CWaveAudioMgr wam;
    ASSERT_EQ(wam.selectDevice(idx), 1);
    ASSERT_EQ(wam.StartRecording(0, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(wam.failed());

    server.kill();
    const auto t0 = std::chrono::steady_clock::now();
    while (!wam.failed() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(wam.failed());
    EXPECT_EQ(wam.errorText(), "No device driver is present");
    EXPECT_FALSE(wam.isRecording());
    EXPECT_GE(errorLinesWith("No device driver is present"), 1) << log();

    // The consumer's shutdown: stop and close return at once and nothing is lost.
    EXPECT_NO_THROW(wam.stop());
    const auto t1 = std::chrono::steady_clock::now();
    wam.close(false);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(2));
    EXPECT_TRUE(wam.failed()) << "the error stays readable after close";
    EXPECT_EQ(wam.errorText(), "No device driver is present");
    int blocks = 0;
    std::vector<uint8_t> data;
    unsigned capacity = 0, recorded = 0;
    while (wam.take(data, capacity, recorded) == 1) {
        ++blocks;
        EXPECT_EQ(capacity, 2940u);
    }
    EXPECT_GE(blocks, 4) << "about half a second was captured before the loss";

    // With the server gone the device is no longer there to select or start.
    CWaveAudioMgr again;
    EXPECT_EQ(again.selectDevice(idx), 0);
}

TEST_F(AudioServerLoss, KilledServerDuringPlaybackEndsItWithoutHanging) {
    PrivatePulse server;
    ASSERT_TRUE(server.ok());
    ServerOverride useIt(server.server());
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    CWaveAudioMgr wam;
    ASSERT_EQ(wam.selectDevice(idx), 1);
    wam.startPlayback();
    // Ten seconds of sound: the player is still writing when the server goes.
    for (int i = 0; i < 150; ++i) wam.playBlock(std::vector<uint8_t>(2940, 0), i == 0, i == 149);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    wam.stopPlayback();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_LT(wam.blocksPlayed(), 150u);
}
