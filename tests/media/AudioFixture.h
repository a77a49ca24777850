#pragma once
// Sound tests run against the private PulseAudio daemon of the test run (PULSE_SERVER,
// a null sink "lumora_sink" whose monitor is the default source). Helpers: a logger
// in a private folder, a tone played into the sink by pacat, a second daemon of a
// test's own (to kill), and a frequency finder for the captured sound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "common/log/CLogger.h"
#include "platform/AudioCapture.h"
#include "platform/AudioSources.h"

extern char** environ;

namespace audiotest {

constexpr double kPi = 3.14159265358979323846;

inline bool pulseAvailable() { return std::getenv("PULSE_SERVER") != nullptr; }

// Runs a program with extra environment entries; the pid is ours to kill and reap.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> a, ev;
        for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) ev.push_back(s.data());
        ev.push_back(nullptr);
        if (posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), ev.data()) != 0) pid_ = -1;
    }
    ~Child() { kill(SIGKILL); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool ok() const { return pid_ > 0; }
    void kill(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Waits for the program to end by itself, up to timeoutMs.
    bool wait(int timeoutMs) {
        for (int i = 0; pid_ > 0 && i < timeoutMs / 10; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid_ <= 0;
    }

private:
    pid_t pid_ = -1;
};

// 16-bit mono sine at half scale.
inline std::vector<int16_t> sine(double hz, int rate, double seconds) {
    std::vector<int16_t> s(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(16000 * std::sin(2 * kPi * hz * double(i) / rate));
    return s;
}

// Plays a tone into lumora_sink with pacat (an independent client).
class Tone {
public:
    Tone(double hz, double seconds, int rate = 22050) {
        const auto s = sine(hz, rate, seconds);
        std::ofstream(file_).write(reinterpret_cast<const char*>(s.data()),
                                   static_cast<std::streamsize>(s.size() * 2));
        child_ = std::make_unique<Child>(std::vector<std::string>{
            "pacat", "--playback", "--raw", "--format=s16le", "--rate=" + std::to_string(rate),
            "--channels=1", "--device=lumora_sink", "--latency-msec=40", file_});
    }
    bool ok() const { return child_ && child_->ok(); }
    bool wait(int ms) { return child_->wait(ms); }

private:
    TempDir dir_;
    std::string file_ = dir_.file("tone.raw");
    std::unique_ptr<Child> child_;
};

// pacat playing whatever is written into its standard input, connected before the
// first beep, so that a beep starts playing within a few milliseconds of its write.
class BeepPlayer {
public:
    explicit BeepPlayer(int rate) : rate_(rate) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        std::vector<std::string> args = {"pacat", "--playback", "--raw", "--format=s16le",
                                         "--rate=" + std::to_string(rate), "--channels=1",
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
        std::vector<int16_t> s = sine(1000, rate_, 0.15);
        s.resize(s.size() + static_cast<std::size_t>(rate_ / 5), 0);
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
    int rate_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

// A null sink's monitor gives sound only while something plays into the sink; this
// plays silence into it for the life of the object so that the monitor runs like a
// microphone. It starts on the server PULSE_SERVER names at construction. An idle
// null sink may sleep up to two seconds before it notices a new stream, so the
// constructor waits until the monitor really delivers.
class Silence {
public:
    Silence()
        : child_({"pacat", "--playback", "--raw", "--format=s16le", "--rate=22050", "--channels=1",
                  "--device=lumora_sink", "--latency-msec=40", "/dev/zero"}) {
        if (!child_.ok()) return;
        platform::AudioCapture probe;
        if (!probe.open("lumora_sink.monitor", {1, 16, 22050}, 441 * 2, 10).ok() || !probe.start().ok())
            return;
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            probe.wake();
        });
        std::vector<std::uint8_t> buf(441 * 2);
        std::size_t n = 0;
        flowing_ = probe.readBlock(buf.data(), buf.size(), n) == platform::AudioCapture::Read::Block;
        done = true;
        watchdog.join();
        probe.close();
    }
    bool ok() const { return child_.ok() && flowing_; }

private:
    Child child_;
    bool flowing_ = false;
};

// The strongest frequency between 50 and 3000 Hz (5 Hz steps, Goertzel).
inline double dominantFrequency(const std::vector<int16_t>& s, int rate) {
    double best = 0, bestPower = -1;
    for (double f = 50; f <= 3000; f += 5) {
        const double w = 2 * kPi * f / rate, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (int16_t x : s) {
            const double s0 = x + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

inline double rms(const std::vector<int16_t>& s) {
    if (s.empty()) return 0;
    double sum = 0;
    for (int16_t x : s) sum += double(x) * x;
    return std::sqrt(sum / double(s.size()));
}

inline std::vector<int16_t> samples(const std::vector<uint8_t>& bytes, std::size_t count) {
    std::vector<int16_t> out(count / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// Device index of the null sink's monitor, -1 when absent.
inline int monitorIndex() {
    std::vector<platform::AudioSource> list;
    if (!platform::listAudioSources(list).ok()) return -1;
    for (const auto& s : list)
        if (s.name == "lumora_sink.monitor") return s.index;
    return -1;
}

// Points this process's sound clients at another server for a scope.
class ServerOverride {
public:
    explicit ServerOverride(const std::string& server) {
        if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
        ::setenv("PULSE_SERVER", server.c_str(), 1);
    }
    ~ServerOverride() { ::setenv("PULSE_SERVER", old_.c_str(), 1); }
    ServerOverride(const ServerOverride&) = delete;
    ServerOverride& operator=(const ServerOverride&) = delete;

private:
    std::string old_;
};

// A PulseAudio daemon of the test's own, with the same null sink, to be killed.
class PrivatePulse {
public:
    PrivatePulse() {
        namespace fs = std::filesystem;
        fs::create_directories(dir_.file("pulse"));
        fs::create_directories(dir_.file("state"));
        fs::permissions(dir_.file("pulse"), fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(dir_.file("pulse.pa"))
            << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket() << "\n"
            << "load-module module-null-sink sink_name=lumora_sink\n"
            << "set-default-sink lumora_sink\nset-default-source lumora_sink.monitor\n";
        daemon_ = std::make_unique<Child>(
            std::vector<std::string>{"pulseaudio", "--system=no", "--daemonize=no",
                                     "--disallow-exit", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "-n", "-F", dir_.file("pulse.pa"), "--log-target=stderr",
                                     "--log-level=0"},
            std::vector<std::string>{"PULSE_RUNTIME_PATH=" + dir_.file("pulse"),
                                     "PULSE_STATE_PATH=" + dir_.file("state"), "HOME=" + dir_.path(),
                                     "XDG_RUNTIME_DIR=" + dir_.file("pulse"),
                                     "XDG_CONFIG_HOME=" + dir_.file("state")});
        for (int i = 0; i < 200 && !std::filesystem::exists(socket()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    bool ok() const { return daemon_->ok() && std::filesystem::exists(socket()); }
    std::string server() const { return "unix:" + socket(); }
    void kill() { daemon_->kill(SIGKILL); }

private:
    std::string socket() const { return dir_.file("pulse") + "/native"; }
    TempDir dir_;
    std::unique_ptr<Child> daemon_;
};

// A logger writing every level into a private folder.
class AudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pulseAvailable()) GTEST_SKIP() << "PULSE_SERVER is not set";
        CLogger::instance().start(logDir_.path(), "0123456789");
    }
    std::string log() const {
        const std::string path = CLogger::instance().currentFile();
        if (path.empty()) return {};
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Log lines at level 2 that contain text.
    int errorLinesWith(const std::string& text) const {
        int n = 0;
        std::size_t pos = 0;
        const std::string all = log();
        while (pos < all.size()) {
            std::size_t end = all.find('\n', pos);
            if (end == std::string::npos) end = all.size();
            const std::string line = all.substr(pos, end - pos);
            if (!line.empty() && line[0] == '2' && line.find(text) != std::string::npos) ++n;
            pos = end + 1;
        }
        return n;
    }

    TempDir logDir_;
};

}  // namespace audiotest
