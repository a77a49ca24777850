// Trimming a recording: the re-encoded start, the copied rest, and the work file it replaces.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "edit_fixture.h"
#include "common/UException.h"
#include "common/log/CLogger.h"
#include "engine/media/CTrimmerThread.h"

using namespace edittest;

namespace {

// The trimmed start is re-encoded, and its first decoded picture must differ from the original's
// by at most maxPictureDiff.
struct CodecCase {
    const char* name;
    int codec;
    double maxPictureDiff;  // mean absolute difference per byte after decoding
};

class TrimCodecs : public ::testing::TestWithParam<CodecCase> {};

// Key frames every 2 s, 10 fps: [1.5 s, 4 s] re-encodes 1.5..2 s and copies 2..4 s.
TEST_P(TrimCodecs, KeepsTheMarkedStretchAndCopiesPacketsAfterTheKeyFrame) {
    TempDir dir;
    const std::string src = dir.file("rec.flv"), seg = dir.file("trimTemp.flv"), out = dir.file("out.flv");
    Clip clip;
    clip.codec = GetParam().codec;
    clip.frames = 60;
    makeRecording(src, clip);
    const std::string before = flvtest::fileBytes(src);

    // Screen Video also makes key frames of pictures whose every block changed.
    int64_t wantKey = -1;
    // The expected key frame is taken from the packets themselves (the first key at or after 1500
    // ms) rather than assumed to be at 2000 ms.
    for (const Pkt& p : readPackets(src, AVMEDIA_TYPE_VIDEO))
        if (p.key && p.dts >= 1500 && wantKey < 0) wantKey = p.dts;
    int64_t key = 0;
    {
        FlashVideoEncoder w;
        // make_segment returns the time of the key frame in ms; each encoder lives in its own
        // block, so the first one is gone before trim_flv_file reads the segment.
        key = w.make_segment(src, seg, 1500);
    }
    EXPECT_EQ(key, wantKey);
    {
        FlashVideoEncoder w;
        // The start and end marks are 1500 and 4000 ms, and `key` says where the copied packets
        // begin.
        w.trim_flv_file(src, out, seg, key, 1500, 4000);
    }
    EXPECT_EQ(flvtest::fileBytes(src), before) << "the source must not change";

    // The output lasts 4000 - 1500 = 2500 ms.
    EXPECT_NEAR(flvtest::formatDuration(out), 2.5, 0.1);

    // First picture: the original's picture at 1.5 s.
    const auto origPics = decodePictures(src);
    const auto outPics = decodePictures(out);
    ASSERT_GE(origPics.size(), 40u);
    ASSERT_GE(outPics.size(), 20u);
    // Picture 15 of the original is the one at 1.5 s (15 x 100 ms).
    EXPECT_LE(meanAbsDiff(outPics[0], origPics[15]), GetParam().maxPictureDiff);
    // 2.5 s at 10 fps is 25 pictures.
    EXPECT_EQ(outPics.size(), 25u);

    // From the key frame on the packets are the original's, byte for byte, 500 ms after the start.
    for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
        std::vector<Pkt> want;
        for (const Pkt& p : readPackets(src, type))
            if (p.dts >= key && p.dts < 4000) want.push_back(p);
        std::vector<Pkt> got;
        for (const Pkt& p : readPackets(out, type))
            if (p.dts >= key - 1500) got.push_back(p);
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.size(), want.size()) << "stream type " << type;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].data, want[i].data) << "packet " << i << " of type " << type;
            // For example, a packet at 2000 ms in the source lands at 500 ms.
            EXPECT_EQ(got[i].dts, want[i].dts - 1500) << "packet " << i << " of type " << type;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, TrimCodecs,
                         ::testing::Values(CodecCase{"ScreenVideo", AV_CODEC_ID_FLASHSV, 0.01},
                                           CodecCase{"SorensonH263", AV_CODEC_ID_FLV1, 6.0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Trim, StartOnAKeyFrameCopiesFromThatKeyFrame) {
    TempDir dir;
    const std::string src = dir.file("rec.flv"), seg = dir.file("trimTemp.flv"), out = dir.file("out.flv");
    makeRecording(src, Clip{});
    FlashVideoEncoder a;
    // With 20-picture groups at 10 fps, 2000 ms is itself a key frame, so nothing needs
    // re-encoding and the segment has no video.
    const int64_t key = a.make_segment(src, seg, 2000);
    EXPECT_EQ(key, 2000);
    EXPECT_TRUE(readPackets(seg, AVMEDIA_TYPE_VIDEO).empty());
    FlashVideoEncoder b;
    b.trim_flv_file(src, out, seg, key, 2000, 3000);
    const auto v = readPackets(out, AVMEDIA_TYPE_VIDEO);
    // 2000 to 3000 ms is 10 pictures; the first is the copied key frame, moved to 0.
    ASSERT_EQ(v.size(), 10u);
    EXPECT_TRUE(v[0].key);
    EXPECT_EQ(v[0].dts, 0);
}

TEST(Trim, StartAfterTheLastKeyFrameReEncodesTheRest) {
    TempDir dir;
    const std::string src = dir.file("rec.flv"), seg = dir.file("trimTemp.flv"), out = dir.file("out.flv");
    Clip clip;
    clip.gopFrames = 60;  // one key frame, at 0
    clip.frames = 50;
    makeRecording(src, clip);
    FlashVideoEncoder a;
    // No key frame follows 1000 ms, so make_segment returns kNoKeyFrame.
    const int64_t key = a.make_segment(src, seg, 1000);
    EXPECT_EQ(key, FlashVideoEncoder::kNoKeyFrame);
    FlashVideoEncoder b;
    b.trim_flv_file(src, out, seg, key, 1000, 999999);  // an end beyond the end keeps the rest
    // 50 pictures minus the 10 before 1 s leaves 40, which is 4.0 s at 10 fps.
    EXPECT_EQ(readPackets(out, AVMEDIA_TYPE_VIDEO).size(), 40u);
    EXPECT_NEAR(flvtest::formatDuration(out), 4.0, 0.15);
}

// The trimming thread: work file replaced on success, messages 97 / 21 with P2 2.
struct TrimRun {
    // Every message left on the outbound queue after the run.
    std::vector<MessageRecord> messages;
    std::string error;
};

TrimRun runTrim(const std::string& recording, int start, int end, const TempDir& dir) {
    // The queue belongs to the whole process, so it is emptied first and only this run's messages
    // are counted.
    drainMessages();
    // The arguments are the recording, the start and end marks in ms, the work file to replace,
    // and the segment file's path.
    CTrimmerThread t({recording, start, end, dir.file("KivexWrk.flv"), dir.file("trimTemp.flv")});
    t.start();
    EXPECT_TRUE(t.join(60000));
    return {takeMessages(), t.errorText()};
}

TEST(TrimJob, ReplacesTheWorkFileAndReports97) {
    TempDir dir;
    const std::string src = dir.file("rec.flv");
    makeRecording(src, Clip{});
    flvtest::run("echo old > " + flvtest::quote(dir.file("KivexWrk.flv")));
    const TrimRun r = runTrim(src, 1500, 4000, dir);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].code, 97);
    EXPECT_NEAR(flvtest::formatDuration(dir.file("KivexWrk.flv")), 2.5, 0.1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("trimTemp.flv")));
    // No file with ".part" in its name may remain in the directory.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

struct BadCase {
    const char* name;
    int start;
    int end;
    const char* expectInText;
};

class TrimBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(TrimBadInput, ReportsTheErrorAndLeavesFilesAlone) {
    TempDir dir;
    const std::string name = GetParam().name;
    std::string src = dir.file("rec.flv");
    Clip clip;
    if (name == "NoVideo") {
        makeVoiceOver(src, 5, 440);
    } else if (name == "TextFile") {
        // printf repeats the line once for each of the 200 arguments from seq, and %.0s prints
        // none of them, giving a text file of several kilobytes.
        flvtest::run("printf 'This is a note, not a video.\\n%.0s' $(seq 1 200) > " + flvtest::quote(src));
    } else {
        makeRecording(src, clip);
        // A third of the 6 s recording ends before the 4000 ms start mark.
        if (name == "Truncated") std::filesystem::resize_file(src, std::filesystem::file_size(src) / 3);
        if (name == "TruncatedHeader") std::filesystem::resize_file(src, 20);
    }
    const std::string work = dir.file("KivexWrk.flv");
    // The work file gets known contents, which must still be there after the failed trim.
    makeRecording(work, Clip{});  // the current work file must survive a failed trim
    const std::string srcBefore = flvtest::fileBytes(src), workBefore = flvtest::fileBytes(work);

    const TrimRun r = runTrim(src, GetParam().start, GetParam().end, dir);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].code, 21);
    EXPECT_EQ(r.messages[0].p2, 2);
    const std::string text = textOf(r.messages[0]);
    EXPECT_NE(text.find(GetParam().expectInText), std::string::npos) << text;
    EXPECT_EQ(flvtest::fileBytes(src), srcBefore);
    EXPECT_EQ(flvtest::fileBytes(work), workBefore);
    EXPECT_FALSE(std::filesystem::exists(dir.file("trimTemp.flv")));
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    // Two files means only rec.flv and KivexWrk.flv remain.
    EXPECT_EQ(files, 2u) << "no temporary file may stay behind";
}

// StartAfterEnd puts its start past its end, and MarksBeyondTheEnd puts both marks past the 6 s
// recording.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimBadInput,
    ::testing::Values(BadCase{"Truncated", 4000, 5000, "Video shorter than beginning trim point"},
                      BadCase{"TruncatedHeader", 1000, 2000, "FlashVideoEncoder::trim_flv_file: Error - Couldn't"},
                      BadCase{"NoVideo", 1000, 2000, "Couldn't find video stream information in"},
                      BadCase{"TextFile", 1000, 2000, "FlashVideoEncoder::"},
                      BadCase{"StartAfterEnd", 4000, 1500, "start mark"},
                      BadCase{"MarksBeyondTheEnd", 60000, 70000, "Video shorter than beginning trim point"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A failed edit says in the log which edit it was and closes up in the same steps.
// A recording whose sound turns from stereo 44 kHz to mono 22 kHz halfway: the
// segment's sound converter, set up for the first, once read a second channel the
// frames did not have (fuzzing found the crash). Now the trim refuses the file.
TEST(Trim, SoundChangingItsFormatMidwayIsRefused) {
    TempDir dir;
    const std::string a = dir.file("a.flv"), b = dir.file("b.flv"), list = dir.file("list.txt"),
                      src = dir.file("rec.flv"), seg = dir.file("trimTemp.flv");
    // Builds an ffmpeg command for a 2 s clip with a test picture, a key frame every 5 pictures,
    // and MP3 sound with the given channels and rate.
    auto part = [](const std::string& out, int channels, int rate) {
        return "ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=10 -f lavfi -i sine=sample_rate=" +
               std::to_string(rate) + " -t 2 -c:v flv1 -g 5 -c:a libmp3lame -ac " + std::to_string(channels) +
               " -ar " + std::to_string(rate) + " '" + out + "'";
    };
    ASSERT_EQ(std::system(part(a, 2, 44100).c_str()), 0);
    ASSERT_EQ(std::system(part(b, 1, 22050).c_str()), 0);
    std::ofstream(list) << "file '" << a << "'\nfile '" << b << "'\n";
    // The concat demuxer with stream copy joins the parts without re-encoding, so the sound
    // changes format at 2 s within one FLV; -safe 0 lets it take absolute paths.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f concat -safe 0 -i '" + list + "' -c copy '" + src + "'").c_str()), 0);

    FlashVideoEncoder w;
    try {
        (void)w.make_segment(src, seg, 500);
        FAIL() << "a recording whose sound changes its format was cut";
    } catch (const UException& e) {
        EXPECT_NE(std::string(e.what()).find("changes its format"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(seg));
}

TEST(EditFailure, TheLogNamesTheEditThatFailed) {
    TempDir dir;
    TempDir logs;
    // The log goes into its own temporary directory for this test.
    CLogger::instance().start(logs.path(), "0123456789");
    const std::string note = dir.file("note.flv");
    flvtest::run("printf 'not a video' > " + flvtest::quote(note));
    struct Case {
        const char* edit;
        std::function<void()> run;
        const char* leaving;
        const char* done;
    };
    const Case cases[] = {
        {"trim",
         [&] {
             FlashVideoEncoder w;
             w.trim_flv_file(note, dir.file("out.flv"), dir.file("seg.flv"), FlashVideoEncoder::kNoKeyFrame, 0, 1000);
         },
         "Leaving trim_flv_file from errorout: ", "Done closing trim files (in error handling)."},
        {"segment",
         [&] {
             FlashVideoEncoder w;
             w.make_segment(note, dir.file("seg.flv"), 1000);
         },
         "Leaving make_segment from errorout: ", "Done closing trim files (in error handling)."},
        {"merge",
         [&] {
             FlashVideoEncoder w;
             w.merge_flv_files_with_map(note, note, dir.file("out.flv"), {});
         },
         "Leaving merge_fl_files_with_map from errorout: ", "Done closing merge files (in error handling)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit);
        const std::string path = CLogger::instance().currentFile();
        // The log's size is taken before each case, so only the text this edit appends is
        // searched.
        const auto before = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
        EXPECT_THROW(c.run(), UException);
        const std::string added = flvtest::fileBytes(CLogger::instance().currentFile()).substr(before);
        const auto leaving = added.find(c.leaving);
        EXPECT_NE(leaving, std::string::npos) << added;
        // The edit's "Leaving" line must be the only one it appends, and the closing line must
        // come after it.
        EXPECT_EQ(added.find("Leaving", leaving + 1), std::string::npos) << added;
        EXPECT_GT(added.find(c.done), leaving) << added;
        // Neither the output file nor the segment file may be left behind.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.flv")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("seg.flv")));
    }
}

}  // namespace
