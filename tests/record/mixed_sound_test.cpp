// The desktop's sound with the microphone: a tone on the microphone and another played
// to the default output both end up in the recording, and an output that goes away
// in the middle leaves the microphone's sound to the end of a whole file.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "RecordFixture.h"

namespace rectest {
namespace {

constexpr int kRate = 22050;
constexpr double kMicHz = 440, kDesktopHz = 1000;

// A null sink of the test's own on the test run's server.
class NullSink {
public:
    explicit NullSink(const std::string& name) : name_(name) {
        const auto r = proctest::run({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=" + name}, 10000);
        if (r.exitCode == 0) module_ = std::atoi(r.out.c_str());
    }
    ~NullSink() { unload(); }
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;
    bool ok() const { return module_ > 0; }
    void unload() {
        if (module_ > 0) proctest::run({"/usr/bin/pactl", "unload-module", std::to_string(module_)}, 10000);
        module_ = -1;
    }
    // The device index of its monitor, -1 when absent.
    int monitorIndex() const {
        std::vector<platform::AudioSource> list;
        if (!platform::listAudioSources(list).ok()) return -1;
        for (const auto& s : list)
            if (s.name == name_ + ".monitor") return s.index;
        return -1;
    }

private:
    std::string name_;
    int module_ = -1;
};

// The server's default output for a scope; the test run's own sink afterwards.
class DefaultSink {
public:
    explicit DefaultSink(const std::string& name) {
        ok_ = proctest::run({"/usr/bin/pactl", "set-default-sink", name}, 10000).exitCode == 0;
    }
    ~DefaultSink() { proctest::run({"/usr/bin/pactl", "set-default-sink", "lumora_sink"}, 10000); }
    DefaultSink(const DefaultSink&) = delete;
    DefaultSink& operator=(const DefaultSink&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// A tone played into a sink by pacat for the given time.
class SinkTone {
public:
    SinkTone(const std::string& file, double hz, double seconds, const std::string& sink) {
        const auto s = audiotest::sine(hz, kRate, seconds);
        std::ofstream(file).write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
        child_ = std::make_unique<audiotest::Child>(std::vector<std::string>{
            "pacat", "--playback", "--raw", "--format=s16le", "--rate=" + std::to_string(kRate), "--channels=1",
            "--device=" + sink, "--latency-msec=40", file});
    }
    bool ok() const { return child_->ok(); }
    void stop() { child_->kill(SIGKILL); }

private:
    std::unique_ptr<audiotest::Child> child_;
};

// Strength of one frequency in [from, to) seconds of the sound, against full scale.
double strength(const std::vector<int16_t>& s, double from, double to, double hz) {
    const std::size_t a = std::min(s.size(), static_cast<std::size_t>(from * kRate));
    const std::size_t b = std::min(s.size(), static_cast<std::size_t>(to * kRate));
    if (b <= a) return 0;
    const double w = 2 * audiotest::kPi * hz / kRate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = a; i < b; ++i) {
        const double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    // A sine of amplitude A over N samples gives (A N / 2)^2: back to A / 32768.
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(b - a) / 32768;
}

// The typical strength of a frequency over [from, to): the median of quarter seconds,
// so that a single glitch of a loaded machine's sound server does not decide.
double typicalStrength(const std::vector<int16_t>& s, double from, double to, double hz) {
    std::vector<double> parts;
    for (double t = from; t + 0.25 <= to + 1e-9; t += 0.25) parts.push_back(strength(s, t, t + 0.25, hz));
    if (parts.empty()) return 0;
    std::nth_element(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(parts.size() / 2), parts.end());
    return parts[parts.size() / 2];
}

class MixedSound : public RecordTest {
protected:
    void setUpSound(int micDevice) {
        cfg_->compression = "lossy";
        cfg_->recWidth = 160;
        cfg_->recHeight = 120;
        cfg_->recordingDevice = std::to_string(micDevice);
        cfg_->soundSource = "both";
        saveSettings();
    }
    // A null sink needs a moment before its monitor delivers what is played into it.
    static void letTheTonesFlow() { proctest::sleepMs(1500); }
};

TEST_F(MixedSound, BothTonesAreInTheRecording) {
    NullSink mic("lumora_mic");
    ASSERT_TRUE(mic.ok());
    DefaultSink output("lumora_sink");
    ASSERT_TRUE(output.ok());
    setUpSound(mic.monitorIndex());
    SinkTone micTone(root + "/mic.raw", kMicHz, 12, "lumora_mic");
    SinkTone deskTone(root + "/desk.raw", kDesktopHz, 12, "lumora_sink");
    ASSERT_TRUE(micTone.ok() && deskTone.ok());
    letTheTonesFlow();

    const std::string out = root + "/mixed.flv";
    const auto r = lumoraRecord({"--seconds", "5", "-o", out}, 90000);
    ASSERT_EQ(r.exitCode, 0) << r.out << engineLog();
    const auto pcm = decodeAudio(out, kRate);
    ASSERT_GT(pcm.size(), static_cast<std::size_t>(4 * kRate)) << engineLog();
    const double micPart = typicalStrength(pcm, 0.5, 4.5, kMicHz), deskPart = typicalStrength(pcm, 0.5, 4.5, kDesktopHz),
                 between = typicalStrength(pcm, 0.5, 4.5, 700);
    std::printf("440 Hz %.3f, 1000 Hz %.3f, 700 Hz %.4f of full scale\n", micPart, deskPart, between);

    // Each tone was played at about half scale.
    EXPECT_GT(micPart, 0.2) << engineLog();
    EXPECT_GT(deskPart, 0.2) << engineLog();
    EXPECT_LT(between, 0.02);
}

TEST_F(MixedSound, AnOutputThatGoesAwayLeavesTheMicrophoneToTheEnd) {
    NullSink mic("lumora_mic");
    NullSink desk("lumora_desk");
    ASSERT_TRUE(mic.ok() && desk.ok());
    DefaultSink output("lumora_desk");
    ASSERT_TRUE(output.ok());
    setUpSound(mic.monitorIndex());
    SinkTone micTone(root + "/mic.raw", kMicHz, 15, "lumora_mic");
    SinkTone deskTone(root + "/desk.raw", kDesktopHz, 15, "lumora_desk");
    ASSERT_TRUE(micTone.ok() && deskTone.ok());
    letTheTonesFlow();

    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted)) << engineLog();
    proctest::sleepMs(3000);
    desk.unload();
    proctest::sleepMs(3000);
    rec.post(cmd::StopRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStopped)) << engineLog();
    // Levels came for both sources while both were there.
    bool bothLevels = false;
    for (const auto& m : rec.seen(msg::SoundLevel)) bothLevels = bothLevels || (m.p2 > 0 && m.p3 > 0);
    EXPECT_TRUE(bothLevels);

    const Probe p = probe(workFile());
    ASSERT_TRUE(p.ok && p.stream("video") && p.stream("audio")) << engineLog();
    const auto pcm = decodeAudio(workFile(), kRate);
    const double seconds = static_cast<double>(pcm.size()) / kRate;
    std::printf("sound %.2f s, file %.2f s\n", seconds, p.duration());
    ASSERT_GT(seconds, 5.0) << engineLog();
    EXPECT_NEAR(seconds, p.duration(), 0.5);
    // Before the output went (it goes about 3 s in) and in the last second and a half.
    const double micEarly = typicalStrength(pcm, 0.5, 2.5, kMicHz), deskEarly = typicalStrength(pcm, 0.5, 2.5, kDesktopHz);
    const double micLate = typicalStrength(pcm, seconds - 1.75, seconds - 0.25, kMicHz),
                 deskLate = typicalStrength(pcm, seconds - 1.75, seconds - 0.25, kDesktopHz);
    std::printf("before: 440 Hz %.3f, 1000 Hz %.3f; after: 440 Hz %.3f, 1000 Hz %.3f\n", micEarly, deskEarly, micLate,
                deskLate);
    EXPECT_GT(micEarly, 0.2);
    EXPECT_GT(deskEarly, 0.2);
    EXPECT_GT(micLate, 0.2) << "the microphone's sound ended with the output" << engineLog();
    EXPECT_LT(deskLate, 0.02);
    const std::string log = engineLog();
    EXPECT_NE(log.find("desktop sound capture ended"), std::string::npos) << log;
}

// The other way round: the microphone's device goes (a headset unplugged); the
// desktop's sound goes on to the end of a whole file.
TEST_F(MixedSound, AMicrophoneThatGoesAwayLeavesTheDesktopToTheEnd) {
    NullSink mic("lumora_mic");
    NullSink desk("lumora_desk");
    ASSERT_TRUE(mic.ok() && desk.ok());
    DefaultSink output("lumora_desk");
    ASSERT_TRUE(output.ok());
    setUpSound(mic.monitorIndex());
    SinkTone micTone(root + "/mic.raw", kMicHz, 15, "lumora_mic");
    SinkTone deskTone(root + "/desk.raw", kDesktopHz, 15, "lumora_desk");
    ASSERT_TRUE(micTone.ok() && deskTone.ok());
    letTheTonesFlow();

    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted)) << engineLog();
    proctest::sleepMs(3000);
    // Its player goes too (the server would move it to the desktop's output).
    micTone.stop();
    mic.unload();
    proctest::sleepMs(3000);
    rec.post(cmd::StopRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStopped)) << engineLog();

    const Probe p = probe(workFile());
    ASSERT_TRUE(p.ok && p.stream("video") && p.stream("audio")) << engineLog();
    const auto pcm = decodeAudio(workFile(), kRate);
    const double seconds = static_cast<double>(pcm.size()) / kRate;
    ASSERT_GT(seconds, 5.0) << engineLog();
    EXPECT_NEAR(seconds, p.duration(), 0.5);
    const double micEarly = typicalStrength(pcm, 0.5, 2.5, kMicHz);
    const double micLate = typicalStrength(pcm, seconds - 1.75, seconds - 0.25, kMicHz),
                 deskLate = typicalStrength(pcm, seconds - 1.75, seconds - 0.25, kDesktopHz);
    std::printf("before: 440 Hz %.3f; after: 440 Hz %.3f, 1000 Hz %.3f\n", micEarly, micLate, deskLate);
    EXPECT_GT(micEarly, 0.2);
    EXPECT_LT(micLate, 0.02);
    EXPECT_GT(deskLate, 0.2) << "the desktop's sound ended with the microphone" << engineLog();
    // Ended, not moved by the server to the default source (here the desktop's
    // monitor, which would then be recorded twice).
    EXPECT_NE(engineLog().find("microphone capture ended"), std::string::npos) << engineLog();
}

// --sound desktop: the output's sound without any microphone (the configured device
// does not even exist), and the settings file as it was afterwards.
TEST_F(MixedSound, DesktopSoundAloneThroughTheCommandLine) {
    DefaultSink output("lumora_sink");
    ASSERT_TRUE(output.ok());
    cfg_->recWidth = 160;
    cfg_->recHeight = 120;
    cfg_->recordingDevice = "999";
    saveSettings();
    const std::string before = proctest::readText(cfg_->filePath());
    SinkTone deskTone(root + "/desk.raw", kDesktopHz, 10, "lumora_sink");
    ASSERT_TRUE(deskTone.ok());
    letTheTonesFlow();

    const std::string out = root + "/desktop.flv";
    const auto r = lumoraRecord({"--sound", "desktop", "--seconds", "4", "-o", out}, 90000);
    ASSERT_EQ(r.exitCode, 0) << r.out << engineLog();
    const auto pcm = decodeAudio(out, kRate);
    const double desk = typicalStrength(pcm, 0.5, 3.5, kDesktopHz);
    std::printf("1000 Hz %.3f of full scale\n", desk);
    EXPECT_GT(desk, 0.2) << engineLog();
    EXPECT_EQ(proctest::readText(cfg_->filePath()), before) << "the settings file is put back";

    // A sound choice the command does not know is a usage error.
    EXPECT_EQ(lumoraRecord({"--sound", "speakers", "--seconds", "1"}, 30000).exitCode, 2);
}

}  // namespace
}  // namespace rectest
