// The MP4 export: real recordings written by the engine's own writer, converted, and the
// result checked with ffprobe and ffmpeg as a player would see it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "FlvWriterFixture.h"
#include "TempDir.h"
#include "common/EngineCodes.h"
#include "engine/media/FlashVideoEncoder.h"
#include "engine/media/Mp4Exporter.h"
#include "edit_fixture.h"
#include "platform/TextRaster.h"

namespace fs = std::filesystem;
using flvtest::quote;
using flvtest::run;

namespace {

struct Source {
    const char* name;
    bool alternate;           // AVI instead of FLV
    const char* compression;  // "lossless" or the lossy default
    int width, height;
    int audioRate;            // 0: no sound
    int channels;
    double minPsnr;           // luma PSNR of a decoded picture against the source's
    int storeEvery = 1;       // a new picture every n frame periods (typing on a still screen)
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

// A screen of small text, like a terminal or a settings page, scrolling a pixel a
// frame, with a still stretch in the middle (the FLV writer then stores no pictures).
void writeTextRecording(const std::string& file, const Source& s, int frames, int frameRate) {
    const FlvProfile profile = FlvProfile::choose(s.alternate, s.compression);
    FlashVideoEncoder w;
    AVFrame* pic = w.open_video(profile.videoCodec, s.width, s.height, profile.videoBitRate, frameRate,
                                6 * frameRate, FlashVideoEncoder::kSourcePixelFormat, 16);
    int frameBytes = 0;
    int16_t* samples = s.audioRate ? w.open_audio(profile.audioCodec, FlashVideoEncoder::kAudioBitRate, s.audioRate,
                                                  s.channels, frameBytes)
                                   : nullptr;
    w.open_flv_file(file);
    const platform::TextMask line =
        platform::renderText("Arial", 8, "File  Edit  View  Settings  -  recording 1920x1080 at 10 fps, sound 44100 Hz");
    ASSERT_FALSE(line.empty()) << "no font for the text picture";
    flvtest::Tone tone;
    tone.rate = s.audioRate;
    tone.channels = s.channels;
    const int64_t period = 1000000 / frameRate;
    const int stillFrom = frames / 3, stillTo = frames / 2;
    for (int i = 0; i < frames; ++i) {
        if ((i > stillFrom && i < stillTo) || i % s.storeEvery != 0) {
            w.write_repeated_frame(pic);
        } else {
            const int shift = i;
            for (int y = 0; y < s.height; ++y) {
                uint8_t* row = pic->data[0] + static_cast<ptrdiff_t>(y) * pic->linesize[0];
                const int ly = (y + shift) % (line.height + 4);
                for (int x = 0; x < s.width; ++x) {
                    const int lx = x % (line.width + 10);
                    int cover = ly < line.height && lx < line.width
                                    ? line.coverage[static_cast<size_t>(ly * line.width + lx)]
                                    : 0;
                    const auto v = static_cast<uint8_t>(255 - cover);
                    row[3 * x + 0] = v;
                    row[3 * x + 1] = v;
                    row[3 * x + 2] = (y / 40) % 2 ? v : static_cast<uint8_t>(255 - cover / 2);
                }
            }
            w.write_video_frame(pic, i * period);
        }
        while (samples && w.audio_time() < w.video_time()) {
            tone.fill(samples, frameBytes);
            w.write_audio_frame(samples);
        }
    }
    w.write_closing_frame(pic);
    ASSERT_GE(w.close_flv_file(), 0);
}

// The luma plane of the picture shown at `seconds`, as 8-bit limited-range Y.
std::string lumaAt(const std::string& file, double seconds, int width, int height) {
    const std::string raw = run("ffmpeg -v error -ss " + std::to_string(seconds) + " -i " + quote(file) +
                                " -frames:v 1 -vf crop=" + std::to_string(width) + ":" + std::to_string(height) +
                                ":0:0 -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
    return raw.substr(0, std::min(raw.size(), static_cast<size_t>(width) * height));
}

double psnr(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(static_cast<uint8_t>(a[i])) - double(static_cast<uint8_t>(b[i]));
        se += d * d;
    }
    const double mse = se / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Offsets of the file's top-level boxes by type (the first of each).
std::map<std::string, long> topBoxes(const std::string& file) {
    std::map<std::string, long> at;
    std::ifstream in(file, std::ios::binary);
    long pos = 0;
    unsigned char h[16];
    while (in.read(reinterpret_cast<char*>(h), 8)) {
        uint64_t size = (uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        const std::string type(reinterpret_cast<char*>(h + 4), 4);
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(h + 8), 8)) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
        }
        at.emplace(type, pos);
        if (size < 8) break;
        pos += static_cast<long>(size);
        in.seekg(pos);
    }
    return at;
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

void exportFile(const std::string& src, const std::string& dst, bool replace = false,
                std::vector<int>* percents = nullptr) {
    std::atomic<bool> cancel{false};
    Mp4Exporter x({src, dst, replace});
    x.run(cancel, [&](int p) {
        if (percents) percents->push_back(p);
    });
}

class Mp4ExportCases : public ::testing::TestWithParam<Source> {};

}  // namespace

// Each profile the engine records with comes out as H.264 + AAC in yuv420p, as long
// as the source, with the index first and the pictures close to the source's.
TEST_P(Mp4ExportCases, PlayersGetH264AndAacWithTheSourcesTimingAndPictures) {
    const Source& s = GetParam();
    TempDir dir;
    const std::string src = dir.file(std::string("rec") + (s.alternate ? ".avi" : ".flv"));
    const std::string dst = dir.file("out.mp4");
    constexpr int kFrames = 40, kRate = 10;
    writeTextRecording(src, s, kFrames, kRate);
    std::vector<int> percents;
    ASSERT_NO_THROW(exportFile(src, dst, false, &percents));

    const auto rows = flvtest::streams(dst);
    auto v = flvtest::streamOf(rows, "video");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(std::atoi(v["width"].c_str()), s.width & ~1);
    EXPECT_EQ(std::atoi(v["height"].c_str()), s.height & ~1);
    EXPECT_EQ(flvtest::probe(dst, "-select_streams v:0 -show_entries stream=pix_fmt")[0]["pix_fmt"], "yuv420p");
    auto a = flvtest::streamOf(rows, "audio");
    if (s.audioRate) {
        EXPECT_EQ(a["codec_name"], "aac");
        EXPECT_EQ(std::atoi(a["sample_rate"].c_str()), s.audioRate);
        EXPECT_EQ(std::atoi(a["channels"].c_str()), s.channels);
    } else {
        EXPECT_TRUE(a.empty());
    }

    // The same length within one frame, the video stream's too.
    const double frame = 1.0 / kRate;
    EXPECT_NEAR(flvtest::formatDuration(dst), flvtest::formatDuration(src), frame);
    auto vs = flvtest::probe(dst, "-select_streams v:0 -show_entries stream=start_time,duration");
    ASSERT_FALSE(vs.empty());
    EXPECT_NEAR(std::atof(vs[0]["start_time"].c_str()), 0.0, 0.001);
    EXPECT_NEAR(std::atof(vs[0]["duration"].c_str()), double(kFrames) / kRate, frame);

    // +faststart: the index comes before the media data.
    const auto boxes = topBoxes(dst);
    ASSERT_TRUE(boxes.count("moov") && boxes.count("mdat"));
    EXPECT_LT(boxes.at("moov"), boxes.at("mdat"));

    // A picture after the still stretch and one before it match the source's.
    for (double t : {0.55, 3.05}) {
        const std::string want = lumaAt(src, t, s.width & ~1, s.height & ~1);
        const std::string got = lumaAt(dst, t, s.width & ~1, s.height & ~1);
        ASSERT_FALSE(want.empty());
        EXPECT_GT(psnr(want, got), s.minPsnr) << "at " << t << " s";
    }

    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(filesIn(dir.path()).size(), 2u) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, Mp4ExportCases,
    ::testing::Values(Source{"ScreenVideoText", false, "lossless", 640, 360, 44100, 2, 40},
                      Source{"HuffYuvOddSize", true, "lossless", 321, 241, 22050, 1, 40},
                      Source{"SorensonNoSound", false, "normal", 320, 240, 0, 0, 35},
                      Source{"SparsePictures", false, "lossless", 320, 240, 44100, 2, 40, 5}),
    [](const auto& param) { return std::string(param.param.name); });

// Sound placed where the source has it: a tone that starts late in the source starts
// as late in the MP4.
TEST(Mp4Export, SoundKeepsItsPlaceAgainstThePictures) {
    TempDir dir;
    const std::string src = dir.file("tone.flv");
    const std::string dst = dir.file("tone.mp4");
    edittest::Clip c;
    c.frames = 40;
    c.gopFrames = 20;
    edittest::makeRecording(src, c);
    ASSERT_NO_THROW(exportFile(src, dst));
    const auto want = flvtest::decodeAudio(src, 8000);
    const auto got = flvtest::decodeAudio(dst, 8000);
    ASSERT_GT(want.size(), 8000u);
    ASSERT_GT(got.size(), 8000u);
    // Both lengths agree within a frame of sound (10 ms granularity of AAC frames).
    EXPECT_NEAR(double(got.size()) / 8000, double(want.size()) / 8000, 0.1);
    // The tone is at the same place: compare loudness around the 1 s mark.
    EXPECT_NEAR(flvtest::dominantFrequency(got, 8000, 2048, 8000), 440, 20);
    EXPECT_NEAR(flvtest::rms(got, 8000, 2048), flvtest::rms(want, 8000, 2048), flvtest::rms(want, 8000, 2048) * 0.2);
}

// Cancel leaves nothing: neither the target nor the temporary file beside it.
TEST(Mp4Export, CancelLeavesNoFile) {
    TempDir dir;
    const std::string src = dir.file("rec.flv");
    const std::string dst = dir.file("out.mp4");
    writeTextRecording(src, Source{"c", false, "lossless", 640, 360, 44100, 2, 0}, 60, 10);
    std::atomic<bool> cancel{false};
    Mp4Exporter x({src, dst, false});
    int last = -1;
    EXPECT_THROW(x.run(cancel,
                       [&](int p) {
                           last = p;
                           if (p >= 30) cancel = true;
                       }),
                 ExportCancelled);
    EXPECT_GE(last, 30);
    EXPECT_LT(last, 100);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"rec.flv"});
}

// A recording that is rewritten while it is read (a new recording into the work file)
// gives an error, not a cut-short MP4 reported as done.
TEST(Mp4Export, ASourceRewrittenMeanwhileFails) {
    TempDir dir;
    const std::string src = dir.file("KivexWrk.flv");
    const std::string dst = dir.file("out.mp4");
    edittest::Clip c;
    c.frames = 60;
    edittest::makeRecording(src, c);
    std::atomic<bool> cancel{false};
    Mp4Exporter x({src, dst, false});
    bool rewritten = false;
    try {
        x.run(cancel, [&](int p) {
            if (p >= 20 && !rewritten) {
                rewritten = true;
                fs::resize_file(src, 13);
            }
        });
        ADD_FAILURE() << "no error";
    } catch (const UException& e) {
        EXPECT_NE(std::string(e.what()).find("changed while it was exported"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"KivexWrk.flv"});
}

struct BadCase {
    const char* name;
    std::string (*prepare)(const TempDir& d);  // returns the source; the target is out.mp4
    bool targetExists;
    const char* text;  // part of the error text
};

// What cannot be exported fails with a readable text and leaves every file as it was.
TEST(Mp4Export, BadInputFailsClearlyAndTouchesNothing) {
    auto good = [](const TempDir& d) {
        edittest::Clip c;
        c.frames = 10;
        edittest::makeRecording(d.file("rec.flv"), c);
        return d.file("rec.flv");
    };
    const BadCase cases[] = {
        {"missing source", [](const TempDir& d) { return d.file("nothing.flv"); }, false, "not found"},
        {"not a video",
         [](const TempDir& d) {
             std::ofstream(d.file("text.flv")) << "this is not a recording\n";
             return d.file("text.flv");
         },
         false, "Couldn't open video file"},
        {"sound only",
         [](const TempDir& d) {
             edittest::makeVoiceOver(d.file("vo.flv"), 1.0, 440);
             return d.file("vo.flv");
         },
         false, "video stream"},
        {"cut off",
         [](const TempDir& d) {
             edittest::Clip c;
             c.frames = 10;
             edittest::makeRecording(d.file("rec.flv"), c);
             fs::resize_file(d.file("rec.flv"), 13);  // the header and no tag
             return d.file("rec.flv");
         },
         false, ""},
        {"target exists", good, true, "already exists"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string src = c.prepare(d);
        const std::string dst = d.file("out.mp4");
        if (c.targetExists) std::ofstream(dst) << "keep me";
        std::vector<std::string> before = filesIn(d.path());
        try {
            exportFile(src, dst);
            ADD_FAILURE() << "no error";
        } catch (const UException& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        std::vector<std::string> after = filesIn(d.path());
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
        if (c.targetExists) {
            EXPECT_EQ(flvtest::fileBytes(dst), "keep me");
        }
    }
    // The source itself is never the target, even when asked to replace.
    TempDir d;
    const std::string src = good(d);
    const std::string before = flvtest::fileBytes(src);
    EXPECT_THROW(exportFile(src, src, true), UException);
    EXPECT_EQ(flvtest::fileBytes(src), before);
    // Replacing a file the caller confirmed works.
    std::ofstream(d.file("old.mp4")) << "old";
    EXPECT_NO_THROW(exportFile(src, d.file("old.mp4"), true));
    EXPECT_EQ(flvtest::streamOf(flvtest::streams(d.file("old.mp4")), "video")["codec_name"], "h264");
}

// The engine's job tells the client: progress, then done with the file, or failed
// with the text (P2 1 when the user cancelled).
TEST(Mp4Export, JobReportsProgressDoneFailedAndCancelled) {
    using namespace codes;
    TempDir dir;
    edittest::Clip c;
    c.frames = 20;
    edittest::makeRecording(dir.file("rec.flv"), c);
    edittest::drainMessages();
    {
        Mp4ExportJob job({dir.file("rec.flv"), dir.file("a.mp4"), false});
        job.run();
    }
    auto ms = edittest::takeMessages();
    ASSERT_GE(ms.size(), 2u);
    EXPECT_EQ(ms.front().code, msg::ExportProgress);
    EXPECT_EQ(ms.back().code, msg::ExportDone);
    EXPECT_EQ(edittest::textOf(ms.back()), dir.file("a.mp4"));
    EXPECT_TRUE(fs::exists(dir.file("a.mp4")));

    {
        Mp4ExportJob job({dir.file("rec.flv"), dir.file("b.mp4"), false});
        job.requestStop();
        job.start();
        ASSERT_TRUE(job.join(60000));
    }
    ms = edittest::takeMessages();
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.back().code, msg::ExportFailed);
    EXPECT_EQ(ms.back().p2, 1);
    EXPECT_FALSE(fs::exists(dir.file("b.mp4")));

    {
        Mp4ExportJob job({dir.file("none.flv"), dir.file("c.mp4"), false});
        job.run();
    }
    ms = edittest::takeMessages();
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.back().code, msg::ExportFailed);
    EXPECT_EQ(ms.back().p2, 0);
    EXPECT_NE(edittest::textOf(ms.back()).find("none.flv"), std::string::npos);
}
