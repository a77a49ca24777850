// The device list, device selection by index, and the source volume.
#include <gtest/gtest.h>

#include "AudioFixture.h"
#include "common/config/CConfig.h"
#include "engine/media/CWaveAudioMgr.h"

using namespace audiotest;

using AudioDevices = AudioTest;

// The list must number sources by position, 0..n-1. The monitor at idx must be flagged, have a
// description beginning "Monitor of " (rfind at 0 is a prefix test) and at least one channel. The
// manager's list must match it in size and in the name at idx.
TEST_F(AudioDevices, ListGivesEverySourceWithPositionAndDescription) {
    std::vector<platform::AudioSource> list;
    ASSERT_TRUE(platform::listAudioSources(list).ok());
    ASSERT_FALSE(list.empty());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].index, int(i));

    const int idx = monitorIndex();
    ASSERT_GE(idx, 0) << "the null sink's monitor is listed";
    const auto& mon = list[std::size_t(idx)];
    EXPECT_TRUE(mon.monitor);
    EXPECT_EQ(mon.description.rfind("Monitor of ", 0), 0u) << mon.description;
    EXPECT_GT(mon.channels, 0);

    // The manager's list is the same list, so indexes shown are indexes opened.
    const auto viaManager = CWaveAudioMgr::deviceList();
    ASSERT_EQ(viaManager.size(), list.size());
    EXPECT_EQ(viaManager[std::size_t(idx)].name, mon.name);
}

// Selecting a device fixes the format the chooser prefers first: mono, 16-bit, 22050 Hz.
TEST_F(AudioDevices, SelectingAnExistingDeviceChoosesTheFirstFormat) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    CWaveAudioMgr wam;
    ASSERT_EQ(wam.selectDevice(idx), 1);
    EXPECT_EQ(wam.deviceIndex(), idx);
    EXPECT_EQ(wam.channels(), 1);
    EXPECT_EQ(wam.bitsPerSample(), 16);
    EXPECT_EQ(wam.samplesPerSecond(), 22050);
    EXPECT_EQ(wam.deviceName().rfind("Monitor of ", 0), 0u);
}

// An index of -1 reads CConfig's recordingDeviceIndex, so a valid index selects and 999 returns 0.
// The configured value is put back afterwards.
TEST_F(AudioDevices, MinusOneTakesTheConfiguredDevice) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    auto& cfg = CConfig::instance();
    const int saved = cfg.recordingDeviceIndex;
    cfg.recordingDeviceIndex = idx;
    CWaveAudioMgr wam;
    EXPECT_EQ(wam.selectDevice(-1), 1);
    EXPECT_EQ(wam.deviceIndex(), idx);
    cfg.recordingDeviceIndex = 999;
    CWaveAudioMgr other;
    EXPECT_EQ(other.selectDevice(-1), 0);
    cfg.recordingDeviceIndex = saved;
}

// Each case expects selectDevice to return 0 and leave bitsPerSample at 0. It also expects exactly
// one new error line carrying the result text with " (b)" appended. The server override lives only
// for its loop pass.
TEST_F(AudioDevices, UnusableDeviceIsReportedWithTheResultText) {
    struct Case {
        const char* name;
        int index;
        const char* server;  // null: the test run's server
        const char* text;
    } cases[] = {
        {"index past the list", 999, nullptr, "Specified device identifier is out of range (b)"},
        {"negative index", -7, nullptr, "Specified device identifier is out of range (b)"},
        {"no server", 0, "unix:/nonexistent/lumora/native", "No device driver is present (b)"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ServerOverride> o;
        if (c.server) o = std::make_unique<ServerOverride>(c.server);
        // Lines are counted before and after, so errors logged earlier in the run do not count.
        const int before = errorLinesWith(c.text);
        CWaveAudioMgr wam;
        EXPECT_EQ(wam.selectDevice(c.index), 0) << c.name;
        EXPECT_EQ(wam.bitsPerSample(), 0) << c.name;
        EXPECT_EQ(errorLinesWith(c.text), before + 1) << c.name << "\n" << log();
        // Without a format the start finds no device rather than guessing one.
        auto& cfg = CConfig::instance();
        const int saved = cfg.recordingDeviceIndex;
        // With the bad index configured, StartRecording(0, 0) must return 0 and log that no input
        // device was found.
        cfg.recordingDeviceIndex = c.index;
        EXPECT_EQ(wam.StartRecording(0, 0), 0) << c.name;
        cfg.recordingDeviceIndex = saved;
        EXPECT_GE(errorLinesWith("Unable to find audio input device"), 1) << c.name;
    }
}

// Volumes across 0..65535 must read back within 1. An unknown source name gives BadDeviceId on
// both get and set. The saved volume is restored at the end.
TEST_F(AudioDevices, SourceVolumeReadsBack) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    std::vector<platform::AudioSource> list;
    ASSERT_TRUE(platform::listAudioSources(list).ok());
    const std::string name = list[std::size_t(idx)].name;
    unsigned saved = 0;
    ASSERT_TRUE(platform::getSourceVolume(name, saved).ok());

    for (unsigned v : {0u, 1000u, 32768u, 65535u}) {
        ASSERT_TRUE(platform::setSourceVolume(name, v).ok()) << v;
        unsigned back = 0;
        ASSERT_TRUE(platform::getSourceVolume(name, back).ok());
        EXPECT_NEAR(double(back), double(v), 1.0) << v;
    }
    unsigned dummy = 0;
    EXPECT_EQ(platform::getSourceVolume("no_such_source", dummy).result,
              platform::AudioResult::BadDeviceId);
    EXPECT_EQ(platform::setSourceVolume("no_such_source", 100).result,
              platform::AudioResult::BadDeviceId);
    platform::setSourceVolume(name, saved);
}

TEST_F(AudioDevices, StartRecordingSetsTheRequestedOrConfiguredVolume) {
    const int idx = monitorIndex();
    ASSERT_GE(idx, 0);
    std::vector<platform::AudioSource> list;
    ASSERT_TRUE(platform::listAudioSources(list).ok());
    const std::string name = list[std::size_t(idx)].name;
    auto& cfg = CConfig::instance();
    const int savedCfg = cfg.volume;
    cfg.volume = 20000;
    struct Case {
        int requested;
        unsigned expected;
    } cases[] = {{40000, 40000}, {0, 20000}, {100000, 65535}};
    for (const auto& c : cases) {
        CWaveAudioMgr wam;
        ASSERT_EQ(wam.selectDevice(idx), 1);
        ASSERT_EQ(wam.StartRecording(0, c.requested), 1);
        unsigned back = 0;
        ASSERT_TRUE(platform::getSourceVolume(name, back).ok());
        EXPECT_NEAR(double(back), double(c.expected), 1.0) << c.requested;
        wam.close(true);
    }
    cfg.volume = savedCfg;
    // The source is left at full volume, not at its earlier value.
    platform::setSourceVolume(name, 65535);
}
