// Sound and pictures stay in step over a two-minute recording: short silences
// played every 10 s come out 10 s apart in the file, and the sound ends with the
// pictures. (The one long test of the suite.)
#include "record/RecordFixture.h"

namespace rectest {
namespace {

constexpr int kRate = 22050;

// Start times (s) of the 100 ms silences in a mono track: runs of quiet 10 ms windows
// 80 to 150 ms long. The silence before the player starts and the padding at the end
// are longer and touch the ends, so they do not count.
std::vector<double> silences(const std::vector<int16_t>& s) {
    constexpr int kWindow = kRate / 100;  // 10 ms
    std::vector<double> starts;
    long runStart = -1;
    const std::size_t windows = s.size() / kWindow;
    for (std::size_t w = 0; w <= windows; ++w) {
        bool quiet = false;
        if (w < windows) {
            std::vector<int16_t> win(s.begin() + static_cast<long>(w * kWindow),
                                     s.begin() + static_cast<long>((w + 1) * kWindow));
            quiet = audiotest::rms(win) < 500;
        }
        if (quiet && runStart < 0) runStart = static_cast<long>(w);
        if (!quiet && runStart >= 0) {
            const long length = static_cast<long>(w) - runStart;
            if (runStart > 0 && w < windows && length >= 8 && length <= 15)
                starts.push_back(static_cast<double>(runStart) * kWindow / kRate);
            runStart = -1;
        }
    }
    return starts;
}

using DriftTest = RecordTest;

TEST_F(DriftTest, TwoMinutesKeepSoundAndPicturesWithin50Ms) {
    cfg_->compression = "lossy";
    saveSettings();

    // 1 kHz with 100 ms of silence at 5 s, 15 s, 25 s, ... A deep playback buffer keeps a
    // busy machine from starving the player, which would add silences of its own.
    TempDir dir;
    std::vector<int16_t> tone = audiotest::sine(1000, kRate, 135);
    for (double t = 5; t < 135; t += 10)
        std::fill_n(tone.begin() + static_cast<long>(t * kRate), kRate / 10, 0);
    const std::string raw = dir.file("marks.raw");
    std::ofstream(raw).write(reinterpret_cast<const char*>(tone.data()),
                             static_cast<std::streamsize>(tone.size() * 2));
    audiotest::Child player({"pacat", "--playback", "--raw", "--format=s16le",
                             "--rate=" + std::to_string(kRate), "--channels=1",
                             "--device=lumora_sink", "--latency-msec=1000", raw});
    ASSERT_TRUE(player.ok());

    const std::string out = root + "/long.flv";
    auto r = lumoraRecord({"--seconds", "120", "-o", out}, 200000);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const auto sound = decodeAudio(out, kRate);
    const auto marks = silences(sound);
    ASSERT_GE(marks.size(), 11u) << "silences found: " << marks.size();
    for (std::size_t i = 1; i < marks.size(); ++i)
        EXPECT_NEAR(marks[i] - marks[i - 1], 10.0, 0.05) << "between mark " << i - 1 << " and " << i;
    const double drift = (marks.back() - marks.front()) - 10.0 * static_cast<double>(marks.size() - 1);
    EXPECT_LT(std::abs(drift), 0.05) << "drift " << drift << " s over " << marks.size() << " marks";

    // The sound ends where the pictures end.
    const FlvTags tags = readFlv(out);
    ASSERT_TRUE(tags.ok);
    ASSERT_FALSE(tags.videoTimes.empty());
    const double videoEnd = tags.videoTimes.back() / 1000.0 + 1.0 / 7;
    // Within an audio frame and the codec's start-up delay.
    EXPECT_NEAR(static_cast<double>(sound.size()) / kRate, videoEnd, 0.1);
    EXPECT_NEAR(videoEnd, 120.0, 0.3);
}

}  // namespace
}  // namespace rectest
