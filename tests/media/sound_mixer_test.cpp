// The desktop's sound mixed into the microphone's blocks: a steady tone played to the
// output runs on in the mix without a break in its waves, block after block, however
// the desktop's fragments fall against the microphone's blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AudioFixture.h"
#include "engine/media/CSoundMixer.h"
#include "engine/media/CwaveQueue.h"

using namespace audiotest;

namespace {

constexpr int kRate = 22050;
constexpr double kHz = 1000;

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Upward zero crossings further than a fifth of a wave from where the one before
// puts them: sound left out or put in.
int brokenWaves(const std::vector<int16_t>& s, std::size_t first) {
    const double wave = kRate / kHz;
    int broken = 0;
    double previous = -1;
    for (std::size_t i = first + 1; i < s.size(); ++i) {
        if (!(s[i - 1] < 0 && s[i] >= 0)) continue;
        const double at = static_cast<double>(i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
        if (previous >= 0 && std::abs(at - previous - wave) > wave / 5) ++broken;
        previous = at;
    }
    return broken;
}

// The microphone's capture times against the desktop's: the same clock, or the
// microphone dated later than the desktop by up to the mix's slack (a monitor's
// capture times are estimates from its latency).
class SoundMixer : public AudioTest, public ::testing::WithParamInterface<int> {};

TEST_P(SoundMixer, TheDesktopsToneRunsOnThroughTheMicrophonesBlocks) {
    const std::int64_t micLaterMicros = GetParam() * 1000;
    std::vector<platform::AudioSource> sources;
    ASSERT_TRUE(platform::listAudioSources(sources).ok());
    platform::AudioSource desktop;
    for (const auto& s : sources)
        if (s.name == "lumora_sink.monitor") desktop = s;
    ASSERT_FALSE(desktop.name.empty());
    Tone tone(kHz, 8);
    ASSERT_TRUE(tone.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the null sink wakes up

    // A silent microphone in blocks of a fifteenth of a second, dated as captured.
    const unsigned blockFrames = kRate / 15;
    CSoundMixer mixer({1, 16, kRate}, blockFrames * 2, 65535);
    mixer.start(desktop);
    ASSERT_FALSE(mixer.ended()) << log();
    CwaveQueue mic;
    std::vector<int16_t> mixed;
    auto collect = [&](bool draining) {
        _waveData out;
        while (mixer.take(mic, false, draining, out)) {
            const auto* p = reinterpret_cast<const int16_t*>(out.data.data());
            mixed.insert(mixed.end(), p, p + out.recorded / 2);
        }
    };
    const std::int64_t t0 = nowMicros();
    const int blocks = 30;  // 2 s
    for (int k = 0; k < blocks; ++k) {
        const std::int64_t start = t0 + static_cast<std::int64_t>(k) * 1000000 / 15;
        const std::int64_t end = start + 1000000 / 15;
        while (nowMicros() < end) {
            collect(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        _waveData block;
        block.data.assign(blockFrames * 2, 0);
        block.capacity = block.recorded = blockFrames * 2;
        block.capturedMicros = start + micLaterMicros;
        mic.push(block);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    mixer.stop();
    mixer.close();
    collect(true);

    ASSERT_EQ(mixed.size(), static_cast<std::size_t>(blocks) * blockFrames) << "every microphone sample";
    const int broken = brokenWaves(mixed, kRate / 2);
    const double level = rms(std::vector<int16_t>(mixed.begin() + kRate / 2, mixed.end()));
    std::printf("broken waves %d, level %.0f\n", broken, level);
    // The one step that brings the clocks together when their distance lies near the
    // slack, and on a loaded machine a hiccup or two of the sound server itself; a
    // block mixed with only part of its desktop sound breaks the waves at nearly
    // every block (14 of 30 were seen).
    EXPECT_LE(broken, 4) << "the desktop's sound was shifted inside the mix";
    EXPECT_GT(level, 8000.0) << "the tone (half scale) is in the mix";
    EXPECT_NEAR(dominantFrequency(mixed, kRate), kHz, 10.0);
    EXPECT_EQ(errorLinesWith(""), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Clocks, SoundMixer, ::testing::Values(0, 50, 100, 200));

}  // namespace
