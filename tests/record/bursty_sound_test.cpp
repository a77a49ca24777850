// A source that hands its sound over in bursts (a Bluetooth or network microphone;
// PulseAudio's sine test source does so in bursts of up to two seconds, its reported
// latency jumping between a few milliseconds and seconds): the recording keeps all of
// its sound, in one piece, as long as its pictures, and the file keeps the sound near
// the pictures it belongs to.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "RecordFixture.h"
#include "media/FlvWriterFixture.h"

namespace rectest {
namespace {

constexpr int kRate = 22050;
constexpr int kFps = 15;
constexpr int kSeconds = 20;

// PulseAudio's sine source on the test run's server, for the test's length.
class SineSource {
public:
    SineSource() {
        const auto r = proctest::run({"/usr/bin/pactl", "load-module", "module-sine-source", "source_name=lumora_sine",
                                      "rate=44100", "frequency=440"},
                                     10000);
        if (r.exitCode == 0) module_ = std::atoi(r.out.c_str());
    }
    ~SineSource() {
        if (module_ > 0) proctest::run({"/usr/bin/pactl", "unload-module", std::to_string(module_)}, 10000);
    }
    SineSource(const SineSource&) = delete;
    SineSource& operator=(const SineSource&) = delete;
    // Its device index, -1 when it did not load.
    int index() const {
        if (module_ <= 0) return -1;
        std::vector<platform::AudioSource> list;
        if (!platform::listAudioSources(list).ok()) return -1;
        for (const auto& s : list)
            if (s.name == "lumora_sine") return s.index;
        return -1;
    }

private:
    int module_ = -1;
};

// Places between first and last where the tone's waves do not follow on evenly: an
// upward zero crossing further than a fifth of a wave from where the one before
// predicts. Sound left out or put in breaks the wave there.
int brokenWaves(const std::vector<int16_t>& s, std::size_t first, std::size_t last, double hz) {
    const double wave = kRate / hz;
    int broken = 0;
    double previous = -1;
    for (std::size_t i = first + 1; i <= last && i < s.size(); ++i) {
        if (!(s[i - 1] < 0 && s[i] >= 0)) continue;
        const double at = static_cast<double>(i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
        if (previous >= 0 && std::abs(at - previous - wave) > wave / 5) ++broken;
        previous = at;
    }
    return broken;
}

// The longest run of quiet samples (seconds) between the first and the last loud one.
double longestGap(const std::vector<int16_t>& s, std::size_t& first, std::size_t& last) {
    int peak = 0;
    for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
    const int loud = peak / 10;
    first = last = 0;
    bool seen = false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(static_cast<int>(s[i])) > loud) {
            if (!seen) first = i;
            seen = true;
            last = i;
        }
    std::size_t longest = 0, run = 0;
    for (std::size_t i = first; seen && i <= last; ++i) {
        run = std::abs(static_cast<int>(s[i])) > loud ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / kRate;
}

// Timing measurements: left out of the ThreadSanitizer run (scripts/test), whose
// slowed engine dates the first sound by guesses.
class BurstySound : public RecordTest {};

TEST_F(BurstySound, SoundDeliveredInBurstsIsKeptWholeAndInterleaved) {
    SineSource sine;
    const int device = sine.index();
    ASSERT_GE(device, 0) << "module-sine-source did not load";
    cfg_->frameRate = std::to_string(kFps);
    cfg_->compression = "lossy";
    cfg_->recWidth = 160;
    cfg_->recHeight = 120;
    cfg_->recordingDevice = std::to_string(device);
    saveSettings();

    const std::string out = root + "/bursts.flv";
    const auto r = lumoraRecord({"--seconds", std::to_string(kSeconds), "-o", out}, 120000);
    ASSERT_EQ(r.exitCode, 0) << r.out << engineLog();
    ASSERT_TRUE(std::filesystem::exists(out)) << engineLog();

    const Probe p = probe(out);
    ASSERT_TRUE(p.stream("video") && p.stream("audio")) << engineLog();
    const double period = 1.0 / kFps;
    const auto tags = flvtest::flvTags(out);
    double video = 0;
    for (const auto& t : tags)
        if (t.type == 9) video = std::max(video, static_cast<double>(t.ms) / 1000 + period);

    // Every sample the source gave is in the file, without a hole.
    const auto pcm = decodeAudio(out, kRate);
    std::size_t first = 0, last = 0;
    const double gap = longestGap(pcm, first, last);
    const double tone = static_cast<double>(last - first) / kRate;
    std::printf("video %.3f s; tone from %.3f s to %.3f s; longest gap %.0f ms\n", video,
                static_cast<double>(first) / kRate, static_cast<double>(last) / kRate, gap * 1000);
    EXPECT_LT(gap, 0.050) << "the sound has a hole of " << gap * 1000 << " ms";
    // (The first half second is left out: the first sound is placed where it was
    // captured, which may leave out a few samples there.)
    const int broken = brokenWaves(pcm, first + kRate / 2, last, 440);
    std::printf("broken waves: %d\n", broken);
    EXPECT_EQ(broken, 0) << "sound was left out or put in";
    // The tone fills the recording: it lasts as long as the pictures, and begins and
    // ends with them.
    EXPECT_NEAR(tone, video, 2 * period);
    EXPECT_LT(static_cast<double>(first) / kRate, period);

    // Against the source's own clock (its capture times, which this source keeps
    // steady), the sound stayed within a picture period of where it belongs.
    const std::string log = engineLog();
    const auto at = log.find("sound placed up to ");
    ASSERT_NE(at, std::string::npos) << log;
    double ahead = 1e9, behind = 1e9;
    ASSERT_EQ(std::sscanf(log.c_str() + at, "sound placed up to %lf ms after and %lf ms before", &ahead, &behind), 2);
    std::printf("sound placed up to %.0f ms after and %.0f ms before its capture times\n", ahead, behind);
    EXPECT_LE(ahead, 1000 * period);
    EXPECT_LE(behind, 1000 * period);

    // In file order, sound and pictures are never more than half a second apart.
    std::int64_t audioAt = -1, videoAt = -1, worstVideoLead = 0, worstAudioLead = 0;
    for (const auto& t : tags) {
        (t.type == 8 ? audioAt : videoAt) = t.ms;
        if (audioAt < 0 || videoAt < 0) continue;
        if (t.type == 9) worstVideoLead = std::max(worstVideoLead, videoAt - audioAt);
        else worstAudioLead = std::max(worstAudioLead, audioAt - videoAt);
    }
    std::printf("in file order: pictures up to %lld ms ahead of the sound, sound up to %lld ms ahead\n",
                static_cast<long long>(worstVideoLead), static_cast<long long>(worstAudioLead));
    EXPECT_LE(worstVideoLead, 500);
    EXPECT_LE(worstAudioLead, 500);
}

// A pause keeps the sound of the pictures before it, which such a source hands over
// only after the pause began: the sound runs on without a hole across the pause.
TEST_F(BurstySound, SoundBeforeAPauseIsKeptWhole) {
    SineSource sine;
    const int device = sine.index();
    ASSERT_GE(device, 0) << "module-sine-source did not load";
    cfg_->frameRate = std::to_string(kFps);
    cfg_->compression = "lossy";
    cfg_->recWidth = 160;
    cfg_->recHeight = 120;
    cfg_->recordingDevice = std::to_string(device);
    saveSettings();

    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted)) << engineLog();
    proctest::sleepMs(3000);
    rec.post(cmd::PauseRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderPaused));
    proctest::sleepMs(1500);
    rec.post(cmd::ResumeRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderResumed));
    proctest::sleepMs(3000);
    rec.post(cmd::StopRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStopped)) << engineLog();

    const double period = 1.0 / kFps;
    double video = 0;
    for (const auto& t : flvtest::flvTags(workFile()))
        if (t.type == 9) video = std::max(video, static_cast<double>(t.ms) / 1000 + period);
    const auto pcm = decodeAudio(workFile(), kRate);
    std::size_t first = 0, last = 0;
    const double gap = longestGap(pcm, first, last);
    std::printf("video %.3f s; tone from %.3f s to %.3f s; longest gap %.0f ms\n", video,
                static_cast<double>(first) / kRate, static_cast<double>(last) / kRate, gap * 1000);
    EXPECT_LT(gap, 0.050) << "the sound has a hole of " << gap * 1000 << " ms";
    EXPECT_NEAR(static_cast<double>(last - first) / kRate, video, 2 * period);
}

}  // namespace
}  // namespace rectest
