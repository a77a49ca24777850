// The GIF export: a short clip becomes an animated GIF that ffprobe reads, at the
// size and rate asked for, looking like the clip; a cancel or a failure leaves no
// file; and its memory stays flat however long the clip is (two streamed passes,
// never the whole clip held).
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; gcc ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "FlvWriterFixture.h"
#include "TempDir.h"
#include "engine/media/GifExporter.h"
#include "engine/media/Mp4Exporter.h"

namespace fs = std::filesystem;
using flvtest::quote;
using flvtest::run;

namespace {

// A moving test picture; codec "flashsv" is the engine's lossless FLV codec, "mpeg4"
// a quick one for long clips.
std::string makeClip(const std::string& dir, int width, int height, int rate, int seconds,
                     const std::string& codec = "flashsv") {
    const std::string file = dir + "/clip_" + std::to_string(width) + "_" + std::to_string(seconds) +
                             (codec == "flashsv" ? ".flv" : ".avi");
    int status = 0;
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
            ":rate=" + std::to_string(rate) + " -t " + std::to_string(seconds) + " -c:v " + codec +
            (codec == "mpeg4" ? " -q:v 4" : "") + " " + quote(file) + " 2>&1",
        &status);
    return status == 0 ? file : std::string();
}

struct GifProbe {
    int width = 0, height = 0, frames = 0;
    std::string codec;
    double duration = 0;
};

GifProbe probeGif(const std::string& file) {
    GifProbe p;
    const auto rows = flvtest::probe(file, "-count_frames -show_entries stream=codec_name,width,height,nb_read_frames:format=duration");
    for (const auto& r : rows) {
        if (r.count("codec_name")) {
            p.codec = r.at("codec_name");
            p.width = std::atoi(r.at("width").c_str());
            p.height = std::atoi(r.at("height").c_str());
            p.frames = std::atoi(r.at("nb_read_frames").c_str());
        }
        if (r.count("duration") && r.at("section") == "format") p.duration = std::atof(r.at("duration").c_str());
    }
    return p;
}

// One picture as rgb24, averaged down to width x height (the colours, not the
// scalers' different sharpness).
std::string frameAt(const std::string& file, double t, int width, int height) {
    return run("ffmpeg -v error -ss " + std::to_string(t) + " -i " + quote(file) + " -frames:v 1 -vf scale=" +
               std::to_string(width) + ":" + std::to_string(height) +
               ":flags=area -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

double psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(static_cast<unsigned char>(a[i])) - double(static_cast<unsigned char>(b[i]));
        se += d * d;
    }
    const double mse = se / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class GifExport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        clip_ = makeClip(dir_->path(), 640, 360, 15, 5);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
    static std::string clip_;
};
TempDir* GifExport::dir_ = nullptr;
std::string GifExport::clip_;

TEST_F(GifExport, SizeAndRateAsAskedAndLooksLikeTheClip) {
    ASSERT_FALSE(clip_.empty()) << "ffmpeg could not make the test clip";
    struct Case {
        const char* name;
        int width, rate;            // asked (0: defaults)
        int expectW, expectH, expectRate;
    };
    const Case cases[] = {
        {"defaults", 0, 0, 640, 360, 10},
        {"small and slow", 320, 5, 320, 180, 5},
        {"wider than the clip keeps its size", 1920, 8, 640, 360, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir_->path() + "/" + c.name + ".gif";
        std::vector<int> percents;
        std::atomic<bool> cancel{false};
        GifExporter({clip_, out, false, c.width, c.rate}).run(cancel, [&](int p) { percents.push_back(p); });
        const GifProbe p = probeGif(out);
        EXPECT_EQ(p.codec, "gif");
        EXPECT_EQ(p.width, c.expectW);
        EXPECT_EQ(p.height, c.expectH);
        EXPECT_NEAR(p.frames, 5 * c.expectRate, 2);
        EXPECT_NEAR(p.duration, 5.0, 0.25);
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.front(), 0);
        EXPECT_EQ(percents.back(), 100);
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_GE(percents.size(), 10u) << "progress in too few steps";
        // 256 colours of a busy test picture: near, not exact. The rate filter may
        // start on the clip's first or second picture.
        const std::string first = frameAt(out, 0, 80, 45);
        const double q = std::max(psnr(first, frameAt(clip_, 0, 80, 45)), psnr(first, frameAt(clip_, 1.0 / 15, 80, 45)));
        EXPECT_GT(q, 26.0);
    }
    for (const auto& e : fs::directory_iterator(dir_->path()))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
}

TEST_F(GifExport, CancelAndFailuresLeaveNoFile) {
    ASSERT_FALSE(clip_.empty());
    const std::string out = dir_->path() + "/cancelled.gif";
    std::atomic<bool> cancel{false};
    EXPECT_THROW(GifExporter({clip_, out, false, 0, 0}).run(cancel, [&](int p) {
        if (p >= 30) cancel = true;
    }),
                 ExportCancelled);
    EXPECT_FALSE(fs::exists(out));

    const std::atomic<bool> idle{false};
    // Not a video: a clear error, nothing written.
    const std::string junk = dir_->path() + "/junk.flv";
    { std::ofstream(junk) << "not a video at all"; }
    EXPECT_THROW(GifExporter({junk, dir_->path() + "/junk.gif", false, 0, 0}).run(idle, nullptr), UException);
    EXPECT_FALSE(fs::exists(dir_->path() + "/junk.gif"));

    // An existing file stays unless replacing was asked for.
    const std::string kept = dir_->path() + "/kept.gif";
    { std::ofstream(kept) << "mine"; }
    EXPECT_THROW(GifExporter({clip_, kept, false, 160, 2}).run(idle, nullptr), UException);
    EXPECT_EQ(fs::file_size(kept), 4u);
    GifExporter({clip_, kept, true, 160, 2}).run(idle, nullptr);
    EXPECT_EQ(probeGif(kept).codec, "gif");
}

// The bytes the process has allocated and not freed (the sanitizer's own count
// when built with it: it keeps freed memory aside, so resident memory would mislead).
std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// What one export adds to the live heap at its peak, sampled at every progress step.
long exportPeakKiB(const std::string& source, const std::string& target, int rate) {
    const std::size_t before = liveHeapBytes();
    std::size_t peak = before;
    std::atomic<bool> cancel{false};
    GifExporter({source, target, true, 1280, rate}).run(cancel, [&](int) { peak = std::max(peak, liveHeapBytes()); });
    return static_cast<long>((peak - before) / 1024);
}

TEST_F(GifExport, MemoryDoesNotGrowWithTheClip) {
    // 720p kept at 1280 wide, 5 pictures a second (fewer to make the test quick; the
    // memory of one picture does not depend on the rate): 10 s and twice as long.
    const std::string shortClip = makeClip(dir_->path(), 1280, 720, 10, 10, "mpeg4");
    const std::string longClip = makeClip(dir_->path(), 1280, 720, 10, 20, "mpeg4");
    ASSERT_FALSE(shortClip.empty() || longClip.empty());
    const long shortPeak = exportPeakKiB(shortClip, dir_->path() + "/short.gif", 5);
    const long longPeak = exportPeakKiB(longClip, dir_->path() + "/long.gif", 5);
    ASSERT_GE(shortPeak, 0);
    ASSERT_GE(longPeak, 0);
    std::printf("GIF export peak live heap: 10 s 720p %ld MiB, 20 s 720p %ld MiB\n",
                shortPeak / 1024, longPeak / 1024);
    // Holding the pictures would cost 2.7 MB or more each, 135 MB more for the longer clip.
    EXPECT_LT(longPeak, shortPeak + 20 * 1024);
    // A generous bound that still catches a clip held whole.
    EXPECT_LT(shortPeak, 100 * 1024);
}

}  // namespace
