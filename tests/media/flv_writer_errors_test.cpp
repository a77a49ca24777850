// Failures: the writer's texts, nothing left half-open, no trailer after a failed open,
// and a file still readable when the writer goes away without being closed.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "FlvWriterFixture.h"
#include "common/UException.h"
#include "common/log/CLogger.h"

using namespace flvtest;

namespace {

// These texts are compared whole with EXPECT_EQ, so any change to the writer's exception wording
// has to be made here as well.
const char* kOpenFileFailed = "FlashVideoEncoder::open_flv_file: url_fopen() failed - could not open output file";
const char* kVideoWriteFailed = "FlashVideoEncoder::write_video_frame: alloc_picture() - error while writing video frame";
const char* kAudioWriteFailed =
    "FlashVideoEncoder::write_audio_frame: av_write_frame() failed - Error while writing audio frame";

// Returns what f threw as text: a UException's what() unchanged, any other std::exception behind a
// prefix so it can never equal a writer text, and "no exception" when f returns normally.
std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const UException& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "no exception";
}

// Counts the entries of /proc/self/fd, so it only works on Linux; the iterator holds a descriptor
// of its own while counting, but it does so for both counts being compared.
int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The picture rate is 10 a second and 60 is the key-frame gap; the returned frame is the writer's
// own picture, which callers paint and hand back to write_video_frame.
AVFrame* openLossless(FlashVideoEncoder& w, int width = 160, int height = 120) {
    const FlvProfile p = FlvProfile::choose(false, "lossless");
    return w.open_video(p.videoCodec, width, height, p.videoBitRate, 10, 60, FlashVideoEncoder::kSourcePixelFormat, 16);
}

TEST(WriterOpenFailure, UnwritablePlaceThrowsLogsAndWritesNoTrailer) {
    TempDir dir;
    std::ofstream(dir.file("plain")) << "x";
    // A folder that does not exist, and a "folder" that is a file (refused even to root).
    const std::string paths[] = {dir.file("missing/KivexWrk.flv"), dir.file("plain/KivexWrk.flv")};
    for (const std::string& path : paths) {
        // Taken before the writer exists and compared after its scope ends, so a descriptor kept
        // by the failed open or by the destructor is caught.
        const int fdsBefore = openDescriptors();
        {
            FlashVideoEncoder w;
            AVFrame* pic = openLossless(w);
            EXPECT_EQ(thrownText([&] { w.open_flv_file(path); }), kOpenFileFailed) << path;
            // Besides throwing, the writer must log the path it could not open; only the start of
            // the line is fixed, because the system's error text follows it.
            EXPECT_NE(CLogger::instance().recentLines().find("open_flv_file: Could not open " + path + ", error: "),
                      std::string::npos);
            // No header, so nothing may be written and closing writes no trailer.
            EXPECT_EQ(thrownText([&] { w.write_video_frame(pic, 0); }), kVideoWriteFailed);
            // close_flv_file returns 0 with nothing open, and does so again on a second call.
            EXPECT_EQ(w.close_flv_file(), 0);
            EXPECT_EQ(w.close_flv_file(), 0) << "closing twice is harmless";
        }
        // A failed open leaves nothing at the path.
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(openDescriptors(), fdsBefore) << "no file left open";
    }
}

TEST(WriterOpenFailure, HeaderTheContainerRefusesClosesTheFile) {
    // FLV has no identifier for MPEG layer 2 sound: the header cannot be written.
    TempDir dir;
    const std::string path = dir.file("mp2.flv");
    const int fdsBefore = openDescriptors();
    {
        FlashVideoEncoder w;
        const FlvProfile p = FlvProfile::choose(false, "lossy");
        AVFrame* pic = w.open_video(p.videoCodec, 160, 120, p.videoBitRate, 10, 60,
                                    FlashVideoEncoder::kSourcePixelFormat, 16);
        int frameBytes = 0;
        // The MP2 encoder itself opens; the failure only comes when the FLV header is written.
        w.open_audio(AV_CODEC_ID_MP2, 64000, 44100, 2, frameBytes);
        const std::string text = thrownText([&] { w.open_flv_file(path); });
        // rfind(prefix, 0) == 0 is a prefix check; the container's reason after the dash is not
        // fixed, so only the prefix is compared.
        EXPECT_EQ(text.rfind("FlashVideoEncoder::open_flv_file: av_write_header() failed - ", 0), 0u) << text;
        EXPECT_EQ(thrownText([&] { w.write_video_frame(pic, 0); }), kVideoWriteFailed);
        EXPECT_EQ(w.close_flv_file(), 0);
    }
    // The scope has ended, so the writer's destructor has also run; a failed header must leave no
    // descriptor open.
    EXPECT_EQ(openDescriptors(), fdsBefore);
}

TEST(WriterOpenFailure, BadVideoSettingsGiveClearErrors) {
    struct Case { const char* name; int codec; int width; int height; int frameRate; const char* textStart; };
    const std::string open = "FlashVideoEncoder:: open_video: avcodec_open() failed - could not open codec";
    const Case cases[] = {
        {"Screen Video wider than 4095", AV_CODEC_ID_FLASHSV, 4096, 64, 10, "FlashVideoEncoder:: open_video: avcodec_open() failed - could not open codec (Screen Video takes at most 4095"},
        {"Screen Video taller than 4095", AV_CODEC_ID_FLASHSV, 64, 5000, 10, "FlashVideoEncoder:: open_video: avcodec_open() failed - could not open codec (Screen Video takes at most 4095"},
        {"zero width", AV_CODEC_ID_FLV1, 0, 64, 10, "FlashVideoEncoder:: open_video: avcodec_open() failed - could not open codec"},
        {"negative height", AV_CODEC_ID_MJPEG, 64, -1, 10, "FlashVideoEncoder:: open_video: avcodec_open() failed - could not open codec"},
        {"zero frame rate", AV_CODEC_ID_HUFFYUV, 64, 64, 0, "FlashVideoEncoder:: open_video: avcodec_open() failed - could not open codec"},
        {"codec outside the profiles", AV_CODEC_ID_VP8, 64, 64, 10, "FlashVideoEncoder:: open_video: avcodec_find_encoder() failed - codec not found"},
        {"H.264 of an odd width", AV_CODEC_ID_H264, 65, 64, 10, "FlashVideoEncoder:: open_video: avcodec_open() failed - could not open codec (H.264 in 4:2:0 takes even sizes only"},
    };
    for (const Case& c : cases) {
        FlashVideoEncoder w;
        const std::string text = thrownText([&] {
            w.open_video(c.codec, c.width, c.height, 0, c.frameRate, 60, FlashVideoEncoder::kSourcePixelFormat, 16);
        });
        // Each case compares only the start of the text; the first two also pin the 4095 limit
        // named in the bracket.
        EXPECT_EQ(text.rfind(c.textStart, 0), 0u) << c.name << ": " << text;
        // A failed open_video leaves the writer with no video stream.
        EXPECT_FALSE(w.has_video()) << c.name;
    }
    // The largest Screen Video picture is accepted.
    FlashVideoEncoder w;
    // 4095 is the upper edge of the two 4095 limit cases above, so this marks the boundary from
    // the accepted side.
    EXPECT_NO_THROW(openLossless(w, 4095, 16));
}

TEST(WriterOpenFailure, FailedSoundLeavesAWriterForPicturesOnly) {
    TempDir dir;
    const std::string path = dir.file("silent.flv");
    {
        FlashVideoEncoder w;
        AVFrame* pic = openLossless(w);
        // -1 is kept only to spot whether a failed open_audio wrote to it; the test does not read
        // it again.
        int frameBytes = -1;
        EXPECT_EQ(thrownText([&] { w.open_audio(AV_CODEC_ID_MP3, 64000, 44100, 0, frameBytes); }),
                  "FlashVideoEncoder::open_audio: avcodec_open() failed - could not open codec (44100 Hz, 0 channels)");
        // A video codec id given as sound is not found as an audio encoder.
        EXPECT_EQ(thrownText([&] { w.open_audio(AV_CODEC_ID_H264, 64000, 44100, 2, frameBytes); }),
                  "FlashVideoEncoder::open_audio: avcodec_find_encoder() failed - codec not found");
        EXPECT_FALSE(w.has_audio());
        w.open_flv_file(path);
        int16_t silence[4] = {};
        // With no sound stream, writing sound throws, but the writer stays usable for pictures.
        EXPECT_EQ(thrownText([&] { w.write_audio_frame(silence); }), kAudioWriteFailed);
        for (int i = 0; i < 5; ++i) {
            paintPicture(pic, i);
            // Times are in microseconds: 100000 apart is one picture every 0.1 s.
            w.write_video_frame(pic, i * 100000);
        }
        w.close_flv_file();
    }
    const auto rows = streams(path);
    ASSERT_EQ(rows.size(), 1u);
    // The file holds only the video stream; the failed sound opens added nothing to it.
    EXPECT_EQ(rows[0].at("codec_type"), "video");
}

TEST(WriterMisuse, PicturesThatDoNotFitAreRefused) {
    TempDir dir;
    FlashVideoEncoder w;
    AVFrame* pic = openLossless(w);
    w.open_flv_file(dir.file("m.flv"));
    // The deleter passes av_frame_free a pointer to its own copy, which is all that function needs
    // to free the frame.
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> other(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    other->format = AV_PIX_FMT_BGR24;
    other->width = 80;
    other->height = 60;
    ASSERT_GE(av_frame_get_buffer(other.get(), 0), 0);
    // A picture of another size is refused, and so is a null one; neither counts as a frame.
    EXPECT_EQ(thrownText([&] { w.write_video_frame(other.get(), 0); }), kVideoWriteFailed);
    EXPECT_EQ(thrownText([&] { w.write_video_frame(nullptr, 0); }), kVideoWriteFailed);
    EXPECT_NO_THROW(w.write_video_frame(pic, 0));
    // frame_count counts only the one picture that was stored.
    EXPECT_EQ(w.frame_count(), 1);
    w.close_flv_file();
    // After close the writer refuses pictures with the same text as before the file was opened.
    EXPECT_EQ(thrownText([&] { w.write_video_frame(pic, 100000); }), kVideoWriteFailed) << "closed";
}

// An extension the writer does not know still gives an FLV file, checked by the first three bytes.
TEST(WriterContainer, UnknownExtensionGivesFlv) {
    TempDir dir;
    const std::string path = dir.file("recording.unknownext");
    {
        FlashVideoEncoder w;
        AVFrame* pic = openLossless(w);
        w.open_flv_file(path);
        w.write_video_frame(pic, 0);
        w.close_flv_file();
    }
    std::ifstream in(path, std::ios::binary);
    char magic[3] = {};
    in.read(magic, 3);
    EXPECT_EQ(std::string(magic, 3), "FLV");
}

// A recording that ends by an exception: the writer is destroyed without close_flv_file.
class WriterAbandoned : public ::testing::TestWithParam<std::pair<bool, const char*>> {};

// The writer is destroyed without close_flv_file, so its destructor must write the trailer and
// close the file.
TEST_P(WriterAbandoned, FileIsStillComplete) {
    TempDir dir;
    const FlvProfile p = FlvProfile::choose(GetParam().first, GetParam().second);
    const std::string path = dir.file(std::string("KivexWrk") + p.extension);
    const int fdsBefore = openDescriptors();
    {
        FlashVideoEncoder w;
        AVFrame* pic = w.open_video(p.videoCodec, 160, 120, p.videoBitRate, 10, 60, FlashVideoEncoder::kSourcePixelFormat, 16);
        int frameBytes = 0;
        int16_t* samples = w.open_audio(p.audioCodec, 64000, 44100, 2, frameBytes);
        w.open_flv_file(path);
        Tone tone;
        for (int i = 0; i < 10; ++i) {
            paintPicture(pic, i);
            w.write_video_frame(pic, i * 100000);
            // Sound frames are written until the sound clock catches up with the picture clock, so
            // both streams cover the same time.
            while (w.audio_time() < w.video_time()) {
                tone.fill(samples, frameBytes);
                w.write_audio_frame(samples);
            }
        }
    }
    EXPECT_EQ(openDescriptors(), fdsBefore);
    const auto rows = streams(path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(packets(path, "v").size(), 10u);
    // Ten pictures at 10 a second make 1 s.
    EXPECT_NEAR(formatDuration(path), 1.0, 0.1);
    // What only the trailer writes: FLV's duration in its metadata, AVI's index.
    if (p.extension == std::string(".flv")) {
        EXPECT_NEAR(flvMetaDuration(path), 1.0, 0.1);
    } else {
        EXPECT_NE(fileBytes(path).find("idx1"), std::string::npos);
    }
    const auto pcm = decodeAudio(path, 44100);
    // The sound tolerance is wider than the picture one, since sound ends on a whole encoder
    // frame.
    EXPECT_NEAR(double(pcm.size()) / 44100, 1.0, 0.15);
}

// Every pair of container and compression; the name generator turns (true, "lossy") into AviLossy.
INSTANTIATE_TEST_SUITE_P(Profiles, WriterAbandoned,
                         ::testing::Values(std::make_pair(false, "lossless"), std::make_pair(false, "lossy"),
                                           std::make_pair(true, "lossless"), std::make_pair(true, "lossy")),
                         [](const ::testing::TestParamInfo<std::pair<bool, const char*>>& i) {
                             return std::string(i.param.first ? "Avi" : "Flv") +
                                    (std::string(i.param.second) == "lossless" ? "Lossless" : "Lossy");
                         });

}  // namespace
