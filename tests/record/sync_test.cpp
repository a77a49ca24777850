// Sound and pictures are in step from the first second: a window turning white and a
// beep played at the same moment come out within one picture period of each other in
// the file, at 7 and 15 frames a second, whether the engine is the only program
// reading the sound source or another one reads it too (which changes how soon the
// sound server hands the sound over).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "ColourWindow.h"
#include "RecordFixture.h"
#include "media/FlvWriterFixture.h"

namespace rectest {
namespace {

constexpr int kRate = 22050;
constexpr int kWidth = 160, kHeight = 120;

// pacat playing whatever is written into its standard input, connected before the
// first beep, so that a beep starts playing within a few milliseconds of its write.
class BeepPlayer {
public:
    BeepPlayer() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        std::vector<std::string> args = {"pacat", "--playback", "--raw", "--format=s16le",
                                         "--rate=" + std::to_string(kRate), "--channels=1",
                                         "--device=lumora_sink", "--latency-msec=10"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "pacat", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        fd_ = fds[1];
    }
    ~BeepPlayer() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BeepPlayer(const BeepPlayer&) = delete;
    BeepPlayer& operator=(const BeepPlayer&) = delete;
    bool ok() const { return pid_ > 0 && fd_ >= 0; }

    // 150 ms of 1 kHz, then silence to push it through the player's small buffer.
    void beep() {
        std::vector<int16_t> s = audiotest::sine(1000, kRate, 0.15);
        s.resize(s.size() + kRate / 5, 0);
        const auto* p = reinterpret_cast<const char*>(s.data());
        std::size_t left = s.size() * 2;
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n <= 0) return;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Start times (s) of the beeps: a loud sample after at least 300 ms of quiet.
std::vector<double> beepOnsets(const std::vector<int16_t>& s) {
    std::vector<double> out;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::abs(static_cast<int>(s[i])) > 3000) {
            if (quiet >= kRate * 3 / 10) out.push_back(static_cast<double>(i) / kRate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

// Times (s) of the pictures that turn white after a dark one.
std::vector<double> flashOnsets(const std::string& file) {
    const auto frames = flvtest::probe(file, "-select_streams v:0 -show_entries frame=pts_time");
    const std::string raw = flvtest::run("ffmpeg -v error -i " + flvtest::quote(file) +
                                         " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt gray - 2>/dev/null");
    const std::size_t size = static_cast<std::size_t>(kWidth) * kHeight;
    std::vector<double> out;
    bool dark = false;
    for (std::size_t f = 0; f < frames.size() && (f + 1) * size <= raw.size(); ++f) {
        double sum = 0;
        for (std::size_t i = 0; i < size; ++i) sum += static_cast<unsigned char>(raw[f * size + i]);
        const double mean = sum / static_cast<double>(size);
        const auto t = frames[f].find("pts_time");
        if (t == frames[f].end()) continue;
        if (mean > 160 && dark) out.push_back(std::atof(t->second.c_str()));
        dark = mean < 60;
    }
    return out;
}

struct SyncCase {
    int fps;
    bool otherReader;
};

class SoundPictureSync : public RecordTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SoundPictureSync, AFlashAndABeepAtOneMomentAreWithinOnePicturePeriod) {
    const SyncCase c = GetParam();
    cfg_->frameRate = std::to_string(c.fps);
    cfg_->compression = "lossy";
    cfg_->recWidth = kWidth;
    cfg_->recHeight = kHeight;
    saveSettings();

    audiotest::Silence running;
    ASSERT_TRUE(running.ok());
    std::unique_ptr<audiotest::Child> reader;
    if (c.otherReader) {
        // parec as it comes, its own buffering and all, on the engine's source.
        reader = std::make_unique<audiotest::Child>(std::vector<std::string>{
            "sh", "-c", "exec parec --device=lumora_sink.monitor --raw >/dev/null"});
        ASSERT_TRUE(reader->ok());
    }
    BeepPlayer player;
    ASSERT_TRUE(player.ok());
    ColourWindow black(0, 0, 1920, 1080, 0x000000);
    ASSERT_TRUE(black.ok());

    const std::string out = root + "/sync.flv";
    audiotest::Child recording({lumoraPath(), "record", "--seconds", "7", "-o", out});
    ASSERT_TRUE(recording.ok());
    ASSERT_TRUE(logHas("EncoderThread::run - starting loop", 30000)) << engineLog();

    constexpr int kFlashes = 3;
    for (int i = 0; i < kFlashes; ++i) {
        proctest::sleepMs(1200);
        player.beep();
        {
            ColourWindow white(0, 0, 1920, 1080, 0xFFFFFF);
            proctest::sleepMs(500);
        }
    }
    ASSERT_TRUE(recording.wait(60000)) << engineLog();
    ASSERT_TRUE(std::filesystem::exists(out)) << engineLog();

    const auto flashes = flashOnsets(out);
    const auto beeps = beepOnsets(decodeAudio(out, kRate));
    ASSERT_EQ(flashes.size(), static_cast<std::size_t>(kFlashes)) << engineLog();
    ASSERT_EQ(beeps.size(), static_cast<std::size_t>(kFlashes));
    const double period = 1.0 / c.fps;
    for (int i = 0; i < kFlashes; ++i)
        EXPECT_NEAR(flashes[i] - beeps[i], 0.0, period)
            << "flash " << i << " at " << flashes[i] << " s, its beep at " << beeps[i] << " s";
}

INSTANTIATE_TEST_SUITE_P(Rates, SoundPictureSync,
                         ::testing::Values(SyncCase{7, false}, SyncCase{7, true}, SyncCase{15, false},
                                           SyncCase{15, true}),
                         [](const ::testing::TestParamInfo<SyncCase>& i) {
                             return std::to_string(i.param.fps) + "fps" +
                                    (i.param.otherReader ? "WithAnotherReader" : "Alone");
                         });

}  // namespace
}  // namespace rectest
