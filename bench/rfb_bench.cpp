// VNC source costs: decode throughput of raw and hextile rectangles at
// 1920x1080 (bytes in, through the socket, into the front surface), and CPU
// seconds per recorded minute of the whole VNC source (our loop plus the local
// x11vnc) against `ffmpeg -f x11grab` at the same frame rate, from a short run
// scaled to a minute.
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLUMORA_BENCH=ON -DLUMORA_TESTS=OFF
//   cmake --build build/bench --target rfb_bench && DISPLAY=:0 build/bench/rfb_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/config/CConfig.h"
#include "engine/rfb/HextileDecoder.h"
#include "engine/rfb/RawDecoder.h"
#include "engine/rfb/RfbFrame.h"
#include "engine/rfb/RfbFramebuffer.h"
#include "engine/rfb/RfbNetworkStream.h"
#include "engine/rfb/RfbPixelDecoder.h"
#include "engine/rfb/StandardHextileDecoder.h"

namespace {

// Every decode run uses this frame size, so a raw frame is 1920 × 1080 × 4 = 8,294,400 bytes of
// input.
constexpr int kW = 1920, kH = 1080;
// Seconds each CPU run records; long enough for x11vnc's polling to settle.
constexpr int kRunSeconds = 10;
// The recorder's default frame rate ("frameRate" 7).
constexpr int kFps = 7;

// Fills a frame of 4-byte pixels with bytes that keep changing; byte i is the low 8 bits of i*31
// >> 3, so bytes 1 and 2 are 3 and 7.
std::vector<std::uint8_t> rawData() {
    std::vector<std::uint8_t> d(static_cast<std::size_t>(kW) * kH * 4);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 31 >> 3);
    return d;
}

// Typical desktop hextile: mostly background tiles, some with a few subrectangles, some raw.
std::vector<std::uint8_t> hextileData() {
    // Tiles go in 16x16 steps, row by row, and n counts tiles across the whole frame. A frame has
    // 120 tiles a row and 68 tile rows, and the last row is 8 pixels high because 1080 = 67 × 16 +
    // 8.
    std::vector<std::uint8_t> d;
    int n = 0;
    for (int ty = 0; ty < kH; ty += 16)
        for (int tx = 0; tx < kW; tx += 16, ++n) {
            const int tw = std::min(16, kW - tx), th = std::min(16, kH - ty);
            // Every tenth tile is raw: the hextile raw bit followed by tw*th*4 pixel bytes, 1024
            // bytes for a full tile.
            if (n % 10 == 0) {
                d.push_back(1);
                for (int i = 0; i < tw * th * 4; ++i) d.push_back(static_cast<std::uint8_t>(i));
            } else if (n % 3 == 0) {
                // Tiles with n divisible by 3 but not by 10 take 16 bytes: the flags byte
                // (background, foreground, any subrects), a 4-byte background, a 4-byte
                // foreground, a count of 3, then three 2-byte subrectangles.
                d.insert(d.end(), {2 | 4 | 8, 200, 200, 200, 0, 10, 10, 10, 0, 3, 0x00, 0xF0, 0x40, 0x07, 0x44, 0x33});
            } else {
                // The remaining tiles carry only a new background colour: the flag byte and 4
                // pixel bytes.
                d.insert(d.end(), {2, 240, 240, 240, 0});
            }
        }
    return d;
}

// The decoder reads one end of a Unix socket pair while a writer thread sends the same encoded
// frame over and over. Each iteration therefore decodes one full-screen rectangle through the
// socket path.
void BM_Decode(benchmark::State& state, bool hextile) {
    const std::vector<std::uint8_t> data = hextile ? hextileData() : rawData();
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    auto stream = std::make_shared<rfb::RfbNetworkStream>();
    stream->adopt(fds[0]);
    std::shared_ptr<rfb::RfbPixelDecoder> pixels(rfb::RfbPixelDecoder::ForDepth(32));
    auto fb = std::make_shared<rfb::RfbFramebuffer>(kW, kH);
    auto scratch = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(kW) * kH * 4);
    std::unique_ptr<rfb::RfbDecoder> decoder;
    if (hextile) decoder = std::make_unique<rfb::StandardHextileDecoder>();
    else decoder = std::make_unique<rfb::RawDecoder>();
    decoder->Connect(stream, pixels, fb, scratch);
    const std::int64_t rounds = 1'000'000;
    // send blocks when the socket buffer is full, so the writer only runs as far ahead as Decode
    // reads.
    std::thread writer([&] {
        for (std::int64_t r = 0; r < rounds; ++r) {
            std::size_t off = 0;
            while (off < data.size()) {
                const ssize_t n = ::send(fds[1], data.data() + off, data.size() - off, MSG_NOSIGNAL);
                // After the shutdowns below, send fails, so the thread leaves here and join can
                // return; MSG_NOSIGNAL keeps that failure from raising SIGPIPE.
                if (n <= 0) return;
                off += static_cast<std::size_t>(n);
            }
        }
    });
    for (auto _ : state) decoder->Decode(0, 0, kW, kH);
    // Throughput counts encoded input bytes per frame, not decoded pixels.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    // kIsRate divides the iteration count by elapsed time, which gives decoded frames per second.
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    ::shutdown(fds[1], SHUT_RDWR);
    ::shutdown(fds[0], SHUT_RDWR);
    // Shutting both ends first wakes a writer blocked in send before the join waits for it.
    writer.join();
    ::close(fds[1]);
}

// Reads the fields after the last ')' because the command name may hold spaces or parentheses; the
// +2 skips ") ", so the first token is field 3. Fields 14 and 15 are utime and stime in clock
// ticks, so 250 ticks at 100 per second gives 2.5 s.
double processCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User plus system time of this whole process, with every thread, so the VNC source's own threads
// are included.
double selfCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Opens the VNC source in local mode and measures this process's CPU plus the server process's CPU
// over kRunSeconds, then scales to a minute: 1.2 s in 10 s gives 7.2 s per minute.
void BM_VncSourceCpuPerMinute(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    // The shared configuration is changed before the frame is opened in the loop below.
    auto& c = CConfig::instance();
    c.vncMode = "local";
    c.portNumber = 5987;
    for (auto _ : state) {
        rfb::RfbFrame frame;
        std::shared_ptr<FrameSlots> pictures;
        int format = 0;
        frame.Open(pictures, format);
        const pid_t server = frame.Server().pid();
        // The baselines are taken after Open, so the cost of opening falls outside the measured
        // window; when the server pid is not positive its share counts as zero.
        const double self0 = selfCpuSeconds(), srv0 = server > 0 ? processCpuSeconds(server) : 0;
        std::this_thread::sleep_for(std::chrono::seconds(kRunSeconds));
        const double self = selfCpuSeconds() - self0;
        const double srv = server > 0 ? processCpuSeconds(server) - srv0 : 0;
        frame.Stop();
        frame.Close();
        state.counters["cpu_s_per_min"] = (self + srv) * 60.0 / kRunSeconds;
        state.counters["x11vnc_s_per_min"] = srv * 60.0 / kRunSeconds;
    }
}

// ffmpeg copies x11grab frames at kFps into the null muxer for kRunSeconds, so only the grabbing
// costs CPU; wait4 returns the child's usage.
void BM_FfmpegX11grabCpuPerMinute(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::freopen("/dev/null", "w", stderr);
            const std::string t = std::to_string(kRunSeconds), r = std::to_string(kFps);
            ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", r.c_str(),
                     "-i", display, "-t", t.c_str(), "-c", "copy", "-f", "null", "-", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage u{};
        ::wait4(pid, &status, 0, &u);
        const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        // A failed or signalled ffmpeg marks the run as an error, but the counter is still filled
        // in.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ffmpeg failed");
        state.counters["cpu_s_per_min"] = cpu * 60.0 / kRunSeconds;
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Decode, raw_1920x1080, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, hextile_1920x1080, true)->Unit(benchmark::kMillisecond);
// One iteration each, because a single run already takes kRunSeconds and the counters describe
// that one run.
BENCHMARK(BM_VncSourceCpuPerMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FfmpegX11grabCpuPerMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
