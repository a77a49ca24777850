// MP4 recordings after the recording: the writer's finished file, trim (cut by the
// edit list, nothing re-encoded), voice-over merge, export as a plain copy, and
// recovery of a fragmented file cut off at any byte.
#include <atomic>
#include <filesystem>
#include <fstream>

#include "edit_fixture.h"
#include "TempDir.h"
#include "common/EngineCodes.h"
#include "common/UException.h"
#include "engine/media/CTrimmerThread.h"
#include "engine/media/Mp4Exporter.h"
#include "engine/media/Mp4Trim.h"
#include "engine/media/RecordingRecovery.h"

using namespace edittest;

namespace {

constexpr int kRate = 30;
constexpr int kGop = 60;  // 2 s

// A recording as the engine writes an MP4 one: fragmented, finished on close.
void makeMp4(const std::string& file, int frames, double toneHz = 440) {
    FlashVideoEncoder w;
    const FlvProfile p = FlvProfile::mp4();
    AVFrame* pic = w.open_video(p.videoCodec, 320, 240, p.videoBitRate, kRate, kGop,
                                FlashVideoEncoder::kSourcePixelFormat, 16);
    int frameBytes = 0;
    int16_t* samples = w.open_audio(p.audioCodec, p.audioBitRate, 44100, 2, frameBytes);
    w.open_flv_file(file);
    flvtest::Tone tone;
    tone.freq = toneHz;
    for (int i = 0; i < frames; ++i) {
        flvtest::paintPicture(pic, i);
        w.write_video_frame(pic, -1);
        while (w.audio_time() < w.video_time()) {
            tone.fill(samples, frameBytes);
            w.write_audio_frame(samples);
        }
    }
    ASSERT_GE(w.close_flv_file(), 0);
}

// The voice-over recorder's file beside an MP4 work file: AAC only.
void makeAacVoiceOver(const std::string& file, double seconds, double toneHz) {
    FlashVideoEncoder w;
    int frameBytes = 0;
    int16_t* samples = w.open_audio(AV_CODEC_ID_AAC, 64000, 44100, 2, frameBytes);
    w.open_flv_file(file);
    flvtest::Tone tone;
    tone.freq = toneHz;
    while (w.audio_time() < seconds) {
        tone.fill(samples, frameBytes);
        w.write_audio_frame(samples);
    }
    ASSERT_GE(w.close_flv_file(), 0);
}

// Top-level box types in file order.
std::string boxes(const std::string& file) {
    const std::string d = flvtest::fileBytes(file);
    std::string out;
    size_t pos = 0;
    while (pos + 8 <= d.size()) {
        auto u8 = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(d[i])); };
        uint64_t size = u8(pos) << 24 | u8(pos + 1) << 16 | u8(pos + 2) << 8 | u8(pos + 3);
        if (size == 0) size = d.size() - pos;
        if (size < 8) break;
        out += (out.empty() ? "" : " ") + d.substr(pos + 4, 4);
        pos += size;
    }
    return out;
}

void expectFaststart(const std::string& file) {
    const std::string b = boxes(file);
    EXPECT_EQ(b.find("moof"), std::string::npos) << b;
    ASSERT_NE(b.find("moov"), std::string::npos) << b;
    ASSERT_NE(b.find("mdat"), std::string::npos) << b;
    EXPECT_LT(b.find("moov"), b.find("mdat")) << "the index is not in front: " << b;
}

// One value ffprobe gives for the first stream of a type ("v" or "a").
std::string streamValue(const std::string& file, const char* type, const char* key) {
    std::string out = flvtest::run("ffprobe -v error -select_streams " + std::string(type) +
                                   ":0 -show_entries stream=" + key + " -of default=nw=1:nk=1 " +
                                   flvtest::quote(file));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

double streamDuration(const std::string& file, const std::string& type) {
    const std::string d = streamValue(file, type == "video" ? "v" : "a", "duration");
    return d.empty() ? -1 : std::atof(d.c_str());
}

// The frame of the source a decoded picture is closest to.
int closestFrame(const std::string& picture, const std::vector<std::string>& source) {
    int best = -1;
    double bestDiff = 1e18;
    for (size_t i = 0; i < source.size(); ++i) {
        const double d = meanAbsDiff(picture, source[i]);
        if (d < bestDiff) {
            bestDiff = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

TEST(Mp4Writer, FinishesAPlainMp4WithTheIndexInFrontAndEveryFrame) {
    TempDir dir;
    const std::string file = dir.file("rec.mp4");
    makeMp4(file, 90);
    EXPECT_EQ(streamValue(file, "v", "codec_name"), "h264");
    EXPECT_EQ(streamValue(file, "v", "pix_fmt"), "yuv420p");
    EXPECT_EQ(streamValue(file, "v", "nb_frames"), "90");
    EXPECT_EQ(streamValue(file, "a", "codec_name"), "aac");
    EXPECT_NEAR(streamDuration(file, "video"), 3.0, 1.0 / kRate);
    expectFaststart(file);
    // Key frames every 2 s and none between.
    std::vector<int64_t> keys;
    for (const Pkt& p : readPackets(file, AVMEDIA_TYPE_VIDEO))
        if (p.key) keys.push_back(p.dts);
    EXPECT_EQ(keys, (std::vector<int64_t>{0, 2000}));
}

// [1.1 s, 2.3 s] of a clip with key frames at 0 and 2 s: the result starts on the
// picture at 1.1 s and lasts 1.2 s, pictures and sound, through the engine's trimmer.
TEST(Mp4Trim, CutsExactlyAtTheMarksWithoutReencoding) {
    TempDir dir;
    const std::string src = dir.file("rec.mp4"), out = dir.file("KivexWrk.mp4");
    makeMp4(src, 90);
    drainMessages();
    CTrimmerThread::Job job;
    job.recording = src;
    job.startMs = 1100;
    job.endMs = 2300;
    job.target = out;
    job.segment = dir.file("trimTemp.flv");
    CTrimmerThread trimmer(job);
    trimmer.start();
    ASSERT_TRUE(trimmer.join(60000));
    bool done = false;
    for (const auto& m : takeMessages()) {
        EXPECT_NE(m.code, codes::msg::TrimFailed) << textOf(m);
        done = done || m.code == codes::msg::TrimDone;
    }
    ASSERT_TRUE(done);

    expectFaststart(out);
    EXPECT_NEAR(streamDuration(out, "video"), 1.2, 1.0 / kRate + 1e-3);
    EXPECT_NEAR(streamDuration(out, "audio"), 1.2, 0.05);
    EXPECT_NEAR(flvtest::formatDuration(out), 1.2, 0.05);
    // Nothing re-encoded: every packet from the key frame before the start on is the source's.
    const auto srcPackets = readPackets(src, AVMEDIA_TYPE_VIDEO);
    const auto outPackets = readPackets(out, AVMEDIA_TYPE_VIDEO);
    ASSERT_FALSE(outPackets.empty());
    EXPECT_TRUE(outPackets.front().key);
    ASSERT_LE(outPackets.size(), srcPackets.size());
    for (size_t i = 0; i < outPackets.size(); ++i) EXPECT_TRUE(outPackets[i].data == srcPackets[i].data) << i;
    // What players show: 36 pictures, the first the one at the start mark.
    const auto srcPictures = decodePictures(src);
    const auto outPictures = decodePictures(out);
    ASSERT_EQ(srcPictures.size(), 90u);
    ASSERT_EQ(outPictures.size(), 36u);
    EXPECT_EQ(closestFrame(outPictures.front(), srcPictures), 33);
    EXPECT_EQ(closestFrame(outPictures.back(), srcPictures), 68);
}

TEST(Mp4Trim, BadMarksOrAFileWithoutPicturesFailClearlyAndLeaveTheTarget) {
    TempDir dir;
    const std::string src = dir.file("rec.mp4"), out = dir.file("out.mp4");
    makeMp4(src, 30);
    flvtest::run("cp " + flvtest::quote(src) + " " + flvtest::quote(out));
    const std::string before = flvtest::fileBytes(out);
    struct Case {
        int start, end;
        const char* says;
    };
    for (const Case& c : {Case{500, 500, "out of order"}, Case{-1, 500, "out of order"},
                          Case{5000, 6000, "no picture"}}) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        try {
            trimMp4File(src, out, c.start, c.end);
            ADD_FAILURE() << "no error";
        } catch (const UException& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_TRUE(flvtest::fileBytes(out) == before) << "the target changed";
    }
}

// The voice-over (AAC beside an MP4 work file) replaces the recording's sound; the
// result is an MP4 with the index in front.
TEST(Mp4Merge, TheVoiceOverBecomesTheSoundOfAnMp4) {
    TempDir dir;
    const std::string src = dir.file("rec.mp4"), voice = dir.file("KivexWrk2.mp4"), out = dir.file("KivexWrk.mp4");
    makeMp4(src, 90, 440);
    makeAacVoiceOver(voice, 3.0, 880);
    {
        FlashVideoEncoder w;
        w.merge_flv_files_with_map(src, voice, out, {});
    }
    EXPECT_EQ(streamValue(out, "v", "codec_name"), "h264");
    EXPECT_EQ(streamValue(out, "a", "codec_name"), "aac");
    expectFaststart(out);
    EXPECT_NEAR(streamDuration(out, "video"), 3.0, 1.0 / kRate + 1e-3);
    const auto sound = flvtest::decodeAudio(out, 22050);
    ASSERT_GT(sound.size(), 22050u * 2);
    EXPECT_NEAR(flvtest::dominantFrequency(sound, 22050, 22050 / 2, 22050), 880, 15);
}

TEST(Mp4Export, AnMp4IsCopiedAsItIs) {
    TempDir dir;
    const std::string src = dir.file("rec.mp4"), out = dir.file("shared.mp4");
    makeMp4(src, 30);
    std::vector<int> progress;
    Mp4Exporter exporter({src, out, false});
    std::atomic<bool> cancel{false};
    exporter.run(cancel, [&](int p) { progress.push_back(p); });
    EXPECT_TRUE(flvtest::fileBytes(out) == flvtest::fileBytes(src)) << "not a plain copy";
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    // Nothing left beside it.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 2);
}

// A fragmented file (the work file of a killed engine) cut at any byte: recovery keeps
// the whole fragments and makes a plain MP4 of them.
TEST(Mp4Recover, AFragmentedFileCutAnywhereBecomesAPlainMp4) {
    TempDir dir;
    const std::string whole = dir.file("frag.mp4");
    const std::string made = flvtest::run(
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=r=44100:f=440 -t 4 "
        "-c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -c:a aac -movflags frag_keyframe+empty_moov "
        "-frag_duration 1000000 " + flvtest::quote(whole) + " 2>&1");
    ASSERT_EQ(made, "");
    ASSERT_EQ(recordingContainer(whole), "mp4");
    const auto size = std::filesystem::file_size(whole);
    for (const auto cut : {size / 3, size / 2, size * 3 / 4, size - 1, size}) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(size));
        const std::string torn = dir.file("torn.mp4"), out = dir.file("out-" + std::to_string(cut) + ".mp4");
        std::string data = flvtest::fileBytes(whole);
        data.resize(cut);
        {
            std::ofstream f(torn, std::ios::binary | std::ios::trunc);
            f << data;
        }
        const RecoveryReport r = recoverRecording(torn, out);
        EXPECT_EQ(r.container, "mp4");
        EXPECT_GT(r.videoPackets, 0);
        expectFaststart(out);
        // Whole fragments of a second: what the cut left, less at most one fragment.
        const double expected = 4.0 * static_cast<double>(cut) / static_cast<double>(size);
        EXPECT_GT(r.seconds, expected - 1.6);
        EXPECT_LE(r.seconds, 4.0 + 0.1);
        int status = 0;
        const std::string errors = flvtest::run("ffmpeg -nostdin -v error -i " + flvtest::quote(out) + " -f null - 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "") << "the recovered file does not decode cleanly";
    }
}

}  // namespace
