// Trimming a 10-minute recording against a plain packet copy by ffmpeg on the same file.
// Prints both times and their ratio; the trim should stay within a small multiple.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "engine/media/FlashVideoEncoder.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Writes FLV1 video at 640x480, 10 fps and 400 kbit/s with a key frame every 60 frames (6 s), plus
// stereo 44.1 kHz MP3. The picture is a white 32x32 square moving over a gradient.
void synthesise(const std::string& file, int seconds) {
    constexpr int kRate = 10;
    FlashVideoEncoder w;
    AVFrame* pic = w.open_video(AV_CODEC_ID_FLV1, 640, 480, 400000, kRate, 6 * kRate,
                                FlashVideoEncoder::kSourcePixelFormat, 8);
    int frameBytes = 0;
    int16_t* samples = w.open_audio(AV_CODEC_ID_MP3, FlashVideoEncoder::kAudioBitRate, 44100, 2, frameBytes);
    w.open_flv_file(file);
    int64_t n = 0;
    for (int i = 0; i < seconds * kRate; ++i) {
        // The square moves 8 pixels a frame, so it wraps after 640 / 8 = 80 frames.
        const int left = (i * 8) % pic->width;
        for (int y = 0; y < pic->height; ++y) {
            uint8_t* row = pic->data[0] + static_cast<ptrdiff_t>(y) * pic->linesize[0];
            for (int x = 0; x < pic->width; ++x) {
                const bool square = x >= left && x < left + 32 && y >= 40 && y < 72;
                row[3 * x] = square ? 255 : static_cast<uint8_t>(x);
                row[3 * x + 1] = square ? 255 : static_cast<uint8_t>(y);
                row[3 * x + 2] = square ? 255 : static_cast<uint8_t>(x + y);
            }
        }
        // Timestamps are in microseconds: frame i is at i × 100,000.
        w.write_video_frame(pic, static_cast<int64_t>(i) * 1000000 / kRate);
        // Audio frames are written while audio lags video, keeping the two streams interleaved in
        // the file.
        while (w.audio_time() < w.video_time()) {
            // Each stereo 16-bit sample pair takes 4 bytes; n runs on across frames, so the 440 Hz
            // tone stays continuous.
            for (int s = 0; s < frameBytes / 4; ++s, ++n) {
                const auto v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * double(n) / 44100));
                samples[2 * s] = samples[2 * s + 1] = v;
            }
            w.write_audio_frame(samples);
        }
    }
    w.close_flv_file();
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / ("lumora-trim-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string src = (dir / "rec.flv").string(), seg = (dir / "trimTemp.flv").string();
    const std::string ours = (dir / "ours.flv").string(), theirs = (dir / "theirs.flv").string();
    std::printf("synthesising a 10-minute recording...\n");
    synthesise(src, 600);
    // The cut runs from 61.5 s to 541.5 s, keeping 480 s, and matches the -ss and -to given to
    // ffmpeg below.
    constexpr int kStart = 61500, kEnd = 541500;

    auto t0 = std::chrono::steady_clock::now();
    {
        FlashVideoEncoder a;
        // The segment is made first, and the key value it returns is passed to the trim, so the
        // measured time covers both steps.
        const int64_t key = a.make_segment(src, seg, kStart);
        FlashVideoEncoder b;
        b.trim_flv_file(src, ours, seg, key, kStart, kEnd);
    }
    const double trim = secondsSince(t0);

    t0 = std::chrono::steady_clock::now();
    const std::string cmd = "ffmpeg -v error -y -ss 61.5 -to 541.5 -i '" + src + "' -c copy '" + theirs + "'";
    const int rc = std::system(cmd.c_str());
    const double copy = secondsSince(t0);

    std::printf("trim [%d, %d] ms of %s: %.3f s\n", kStart, kEnd, src.c_str(), trim);
    std::printf("ffmpeg -ss -to -c copy:            %.3f s%s\n", copy, rc == 0 ? "" : " (ffmpeg failed)");
    // Gives 3.00 for a 1.8 s trim against a 0.6 s copy; when the copy time is zero it prints 0.
    std::printf("ratio trim / copy: %.2f\n", copy > 0 ? trim / copy : 0.0);
    std::filesystem::remove_all(dir);
    // The exit code reflects only ffmpeg's result.
    return rc == 0 ? 0 : 1;
}
