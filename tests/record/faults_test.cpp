// Faults during a recording: the client hears the error with its text, the engine
// keeps serving, and what was recorded up to the fault is a playable file.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "RecordFixture.h"

namespace rectest {
namespace {

// Sets an environment variable for the engine this test starts.
class EnvOverride {
public:
    EnvOverride(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvOverride() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// While it lives, processes started from this one may write no file beyond `bytes`:
// a write past it fails with EFBIG (SIGXFSZ ignored, and that stays so across exec),
// as it would on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldAction_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldAction_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t oldAction_ = SIG_DFL;
};

using FaultTest = RecordTest;

// The disk fills up mid-recording: every write fails from then on, and after five
// seconds of that the recording ends with the writer's error instead of going on
// recording nothing while the client shows it running.
TEST_F(FaultTest, WritesThatKeepFailingEndTheRecordingWithAnError) {
    // HuffYUV pictures are big: the first one fills FFmpeg's output buffer, so the
    // writes fail at once rather than after half a minute of buffering.
    cfg_->alternateEncoding = true;
    cfg_->compression = "lossless";
    cfg_->frameRate = "15";
    saveSettings();
    Recorder rec;
    {
        // Only the engine started here carries the limit: the file's header fits,
        // the first picture does not.
        FileSizeLimit full(16 * 1024);
        ASSERT_TRUE(rec.connect());
    }
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted));
    auto err = rec.await(msg::Status, status::EncoderError, 60000);
    ASSERT_TRUE(err) << engineLog();
    EXPECT_EQ(err->p3, 2);
    EXPECT_EQ(Recorder::text(*err).rfind("EncoderThread: ", 0), 0u) << Recorder::text(*err);
    EXPECT_TRUE(logHas("EncoderThread: Caught an exception", 5000));
    EXPECT_TRUE(rec.alive()) << "the engine keeps serving";
}

TEST_F(FaultTest, AnUnwritableWorkFolderIsAnInitErrorAndTheNextRecordingWorks) {
    saveSettings();
    Recorder rec;
    ASSERT_TRUE(rec.connect());
    // The work folder becomes a plain file: nothing can be created in it.
    const std::string folder = cfg_->workFolder();
    std::filesystem::remove_all(folder);
    proctest::writeText(folder.substr(0, folder.size() - 1), "not a folder");

    rec.start();
    auto err = rec.await(msg::Status, status::EncoderError);
    ASSERT_TRUE(err) << engineLog();
    EXPECT_EQ(err->p3, 2);
    EXPECT_EQ(Recorder::text(*err).rfind("EncoderThread: Init error: ", 0), 0u) << Recorder::text(*err);
    EXPECT_TRUE(rec.seen(msg::Status).size() >= 1);
    EXPECT_TRUE(logHas("EncoderThread: Init error", 5000));

    // Still serving: with the folder back, the next recording is made.
    std::filesystem::remove(folder.substr(0, folder.size() - 1));
    std::filesystem::create_directories(folder);
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted));
    proctest::sleepMs(1500);
    rec.post(cmd::StopRecording);
    auto stopped = rec.await(msg::Status, status::EncoderStopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->p3, status::StoppedWithFrames);
    EXPECT_NE(probe(workFile()).stream("video"), nullptr);
}

TEST_F(FaultTest, LumoraRefusesAnOutputFolderItCannotWriteBeforeRecording) {
    saveSettings();
    auto r = lumoraRecord({"--seconds", "1", "-o", root + "/no/such/folder/out.flv"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot save the recording there"), std::string::npos) << r.err;
    EXPECT_EQ(enginePid(), 0) << "no engine should have been started";

    const std::string existing = root + "/exists.flv";
    proctest::writeText(existing, "keep me");
    r = lumoraRecord({"--seconds", "1", "-o", existing});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(proctest::readText(existing), "keep me");
}

TEST_F(FaultTest, WithoutASoundDeviceTheRecordingHasNoSoundAndSaysSo) {
    saveSettings();
    EnvOverride noSound("PULSE_SERVER", "unix:" + root + "/no-pulse-here");
    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted));
    proctest::sleepMs(2000);
    rec.post(cmd::StopRecording);
    auto stopped = rec.await(msg::Status, status::EncoderStopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->p3, status::StoppedWithFrames);
    const auto warnings = rec.seen(msg::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(Recorder::text(warnings[0]).find("No sound input device"), std::string::npos);
    EXPECT_TRUE(logHas("wam.selectDevice failed, disabling audio", 5000));

    const Probe info = probe(workFile());
    EXPECT_NE(info.stream("video"), nullptr);
    EXPECT_EQ(info.stream("audio"), nullptr);
}

TEST_F(FaultTest, ASoundServerThatGoesAwayLeavesAPlayableFileWithSilenceToTheEnd) {
    audiotest::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ok());
    audiotest::ServerOverride server(pulse.server());
    cfg_->recordingDevice = std::to_string(std::max(0, audiotest::monitorIndex()));
    saveSettings();
    audiotest::Tone tone(1000, 20);
    ASSERT_TRUE(tone.ok());

    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted));
    proctest::sleepMs(2000);
    pulse.kill();
    proctest::sleepMs(2000);
    rec.post(cmd::StopRecording);
    auto stopped = rec.await(msg::Status, status::EncoderStopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->p3, status::StoppedWithFrames);
    const auto warnings = rec.seen(msg::Warning);
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(Recorder::text(warnings.back()).find("Sound capture stopped"), std::string::npos);
    EXPECT_NE(enginePid(), 0);

    const Probe info = probe(workFile());
    ASSERT_TRUE(info.ok);
    ASSERT_NE(info.stream("audio"), nullptr);
    EXPECT_NEAR(info.duration(), 4.0, 0.4);
    const auto sound = decodeAudio(workFile());
    // Padded with silence up to the end of the pictures.
    EXPECT_NEAR(static_cast<double>(sound.size()) / 22050, info.duration(), 0.15);
    std::vector<int16_t> first(sound.begin() + 11025, sound.begin() + 22050);
    EXPECT_NEAR(audiotest::dominantFrequency(first, 22050), 1000, 10);
    std::vector<int16_t> last(sound.end() - 11025, sound.end());
    EXPECT_LT(audiotest::rms(last), 100);
}

TEST_F(FaultTest, AnXServerThatCannotBeOpenedIsARecorderErrorAndTheEngineStays) {
    saveSettings();
    EnvOverride noDisplay("DISPLAY", ":97");
    Recorder rec;
    ASSERT_TRUE(rec.connect());
    for (int attempt = 0; attempt < 2; ++attempt) {
        rec.start();
        auto err = rec.await(msg::Status, status::RecorderError);
        ASSERT_TRUE(err) << engineLog();
        EXPECT_NE(Recorder::text(*err).find("GdiFrame::Open"), std::string::npos) << Recorder::text(*err);
        EXPECT_TRUE(rec.alive());
    }
    EXPECT_NE(enginePid(), 0);
}

TEST_F(FaultTest, WithoutAMirrorDeviceTheRecordingFallsBackToVnc) {
    if (::access("/usr/bin/x11vnc", X_OK) != 0) GTEST_SKIP() << "x11vnc is not installed";
    cfg_->frameMode = "mirror";
    cfg_->portNumber = 20000 + static_cast<int>(::getpid() % 20000);
    saveSettings();
    // The user removed the mirror: the engine finds no mirror device.
    std::filesystem::create_directories(home + "/.config/lumora");
    proctest::writeText(home + "/.config/lumora/mirror-driver.removed", "");
    Recorder rec;
    ASSERT_TRUE(rec.connect());
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted)) << engineLog();
    const auto warnings = rec.seen(msg::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(Recorder::text(warnings[0]), "Can't find Mirror Driver. Will use alternate capture driver.");
    proctest::sleepMs(1500);
    rec.post(cmd::StopRecording);
    auto stopped = rec.await(msg::Status, status::EncoderStopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->p3, status::StoppedWithFrames);
    EXPECT_NE(probe(workFile()).stream("video"), nullptr);
    EXPECT_TRUE(rec.alive());
}

}  // namespace
}  // namespace rectest
