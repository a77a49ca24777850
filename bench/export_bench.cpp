// The MP4 export of a 60 s 1080p lossless recording (Screen Video + MP3, as the engine
// writes it) against `ffmpeg -i in.flv -c:v libx264 -c:a aac out.mp4` on the same file
// in the same run: wall time and CPU seconds of each and their ratio (goal: at most
// 1.1), the result's duration against the source's, and the luma PSNR of a picture.
//   export_bench [SOURCE.flv|.avi]   (without it a text screen is recorded first)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/media/FlashVideoEncoder.h"
#include "engine/media/Mp4Exporter.h"
#include "platform/TextRaster.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kRate = 10, kSeconds = 60;

// A screen of text that changes a few lines every half second, like typing in an
// editor: the content an export of a how-to video mostly sees.
void synthesise(const std::string& file) {
    FlashVideoEncoder w;
    AVFrame* pic = w.open_video(AV_CODEC_ID_FLASHSV, kWidth, kHeight, 0, kRate, 6 * kRate,
                                FlashVideoEncoder::kSourcePixelFormat, 16);
    int frameBytes = 0;
    int16_t* samples = w.open_audio(AV_CODEC_ID_MP3, FlashVideoEncoder::kAudioBitRate, 44100, 2, frameBytes);
    w.open_flv_file(file);
    const platform::TextMask line = platform::renderText(
        "Arial", 8, "void EncoderThread::run() { // take the newest picture, convert it once, encode }");
    int64_t n = 0;
    for (int i = 0; i < kSeconds * kRate; ++i) {
        if (i % 5 == 0) {
            const int shift = i / 5;
            for (int y = 0; y < kHeight; ++y) {
                uint8_t* row = pic->data[0] + static_cast<ptrdiff_t>(y) * pic->linesize[0];
                const int ly = (y + shift) % (line.height + 5);
                for (int x = 0; x < kWidth; ++x) {
                    const int lx = (x + 7 * (y / (line.height + 5))) % (line.width + 20);
                    const int c = ly < line.height && lx < line.width ? line.coverage[size_t(ly * line.width + lx)] : 0;
                    const auto v = static_cast<uint8_t>(250 - c * 230 / 255);
                    row[3 * x] = v;
                    row[3 * x + 1] = v;
                    row[3 * x + 2] = static_cast<uint8_t>(x < 300 ? v / 2 + 60 : v);
                }
            }
            w.write_video_frame(pic, static_cast<int64_t>(i) * 1000000 / kRate);
        } else {
            w.write_repeated_frame(pic);
        }
        while (w.audio_time() < w.video_time()) {
            const int count = frameBytes / 4;
            for (int k = 0; k < count; ++k, ++n) {
                const auto s = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * double(n) / 44100));
                samples[2 * k] = samples[2 * k + 1] = s;
            }
            w.write_audio_frame(samples);
        }
    }
    w.write_closing_frame(pic);
    w.close_flv_file();
}

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

double duration(const std::string& f) {
    return std::atof(capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + f + "'").c_str());
}

// Luma PSNR of the picture each file shows at t: every file's own decoder and seek,
// the Y plane compared byte by byte.
double lumaPsnr(const std::string& a, const std::string& b, double t) {
    auto luma = [&](const std::string& f) {
        const std::string raw = capture("ffmpeg -v error -ss " + std::to_string(t) + " -i '" + f +
                                        "' -frames:v 1 -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
        return raw.substr(0, std::min(raw.size(), static_cast<size_t>(kWidth) * kHeight));
    };
    const std::string x = luma(a), y = luma(b);
    if (x.size() != y.size() || x.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double d = double(static_cast<uint8_t>(x[i])) - double(static_cast<uint8_t>(y[i]));
        se += d * d;
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(x.size()) / se);
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    namespace fs = std::filesystem;
    const std::string dir = fs::temp_directory_path() / ("lumora-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string source = argc > 1 ? argv[1] : dir + "/source.flv";
    if (argc <= 1) {
        std::printf("recording %d s of %dx%d text (Screen Video, lossless) ...\n", kSeconds, kWidth, kHeight);
        synthesise(source);
    }
    const std::string ours = dir + "/ours.mp4", theirs = dir + "/ffmpeg.mp4";

    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds(RUSAGE_SELF);
    std::atomic<bool> cancel{false};
    Mp4Exporter({source, ours, true}).run(cancel, nullptr);
    const double oursWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double oursCpu = cpuSeconds(RUSAGE_SELF) - c0;

    t0 = std::chrono::steady_clock::now();
    c0 = cpuSeconds(RUSAGE_CHILDREN);
    const std::string cmd = "ffmpeg -v error -y -i '" + source + "' -c:v libx264 -c:a aac '" + theirs + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed\n");
    const double ffWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double ffCpu = cpuSeconds(RUSAGE_CHILDREN) - c0;

    std::printf("%-22s %9s %9s %11s %9s %9s\n", "", "wall_s", "cpu_s", "size_MB", "dur_s", "psnr_y");
    std::printf("%-22s %9.2f %9.2f %11.2f %9.3f %9.2f\n", "lumora export", oursWall, oursCpu,
                double(fs::file_size(ours)) / 1e6, duration(ours), lumaPsnr(ours, source, 30.05));
    std::printf("%-22s %9.2f %9.2f %11.2f %9.3f %9.2f\n", "ffmpeg libx264 + aac", ffWall, ffCpu,
                double(fs::file_size(theirs)) / 1e6, duration(theirs), lumaPsnr(theirs, source, 30.05));
    std::printf("source duration %.3f s; ratio (ours / ffmpeg): wall %.2f, cpu %.2f (goal: at most 1.10)\n",
                duration(source), oursWall / ffWall, oursCpu / ffCpu);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
