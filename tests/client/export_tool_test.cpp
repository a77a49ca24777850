// lumora export run as a program against a real engine: the MP4 comes out whole, a
// Ctrl-C leaves nothing behind, and what cannot be exported is said plainly.
#include <gtest/gtest.h>

#include <csignal>

#include "ProcessEnv.h"

using namespace proctest;

namespace {

// Wraps s in single quotes for /bin/sh and turns each embedded quote into '\'' (close the quote,
// add an escaped quote, reopen it). A path with spaces or quotes therefore reaches ffmpeg or
// ffprobe as one argument. Example: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Runs ffprobe through the shell and returns only its stdout. entries picks the fields, and
// csv=p=0 prints bare values: one line per stream or format section, with several fields on a line
// joined by commas. That is why results are compared with texts like "h264\naac\n".
std::string probe(const std::string& file, const std::string& entries) {
    auto r = run({"/bin/sh", "-c", "ffprobe -v error " + entries + " -of csv=p=0 " + shellQuote(file)});
    return r.out;
}

}  // namespace

class ExportToolTest : public Session {
protected:
    // A recording with sound as the engine's FLV profiles write it: Screen Video
    // (lossless) or, fast to make at any length, Sorenson H.263.
    std::string makeSource(const std::string& name, int seconds, const std::string& size, bool lossless = true) {
        const std::string file = root + "/" + name;
        // Builds the source from two lavfi generators: a test pattern at 10 frames a second and a
        // 440 Hz stereo tone. Both are cut to the same duration, so the exported length can be
        // checked against seconds. lossless picks flashsv, which is given bgr24 pixels; otherwise
        // it uses the faster flv codec at a fixed quantiser.
        const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=" + size + ":rate=10:duration=" +
                                std::to_string(seconds) + " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                                std::to_string(seconds) +
                                (lossless ? " -c:v flashsv -pix_fmt bgr24" : " -c:v flv -q:v 4") + " -c:a libmp3lame -b:a 64k -ac 2 " + shellQuote(file);
        // A failed encode is reported with EXPECT, not ASSERT, so the path is still returned and
        // the calling test goes on to fail on its own checks.
        auto r = run({"/bin/sh", "-c", cmd}, 120000);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return file;
    }

    // Returns bare file names sorted, so the result does not depend on the order of directory
    // iteration.
    std::vector<std::string> filesIn(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ExportToolTest, ExportsThroughTheEngineWithProgress) {
    const std::string src = makeSource("rec.flv", 3, "320x240");
    // The output folder's name holds a space, so the path must reach the engine unsplit.
    const std::string out = root + "/out dir/clip.mp4";
    std::filesystem::create_directories(root + "/out dir");
    auto r = run({kLumora, "export", src, "-o", out}, 120000);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // stdout carries only the output path and a newline; progress lines go to stderr.
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_NE(r.err.find("exporting, 100 %"), std::string::npos) << r.err;
    // Exactly two streams, video then audio, in the order ffprobe lists them.
    EXPECT_EQ(probe(out, "-show_entries stream=codec_name"), "h264\naac\n");
    const double d = std::atof(probe(out, "-show_entries format=duration").c_str());
    EXPECT_NEAR(d, 3.0, 0.1);
    // The engine stays for the next client.
    EXPECT_TRUE(doorListening(engineDoor));
}

// A name ending in .gif gives an animated GIF at the width and rate asked for.
TEST_F(ExportToolTest, GifThroughTheEngineAtTheSizeAndRateAsked) {
    // A 16:9 source, so --width 320 gives height 360 * 320 / 640 = 180 when the aspect is kept.
    const std::string src = makeSource("clip.flv", 5, "640x360");
    // An upper-case extension must still select GIF output.
    const std::string out = root + "/clip.GIF";
    auto r = run({kLumora, "export", src, "-o", out, "--width", "320", "--fps", "8"}, 120000);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("exporting, 100 %"), std::string::npos) << r.err;
    EXPECT_EQ(probe(out, "-show_entries stream=codec_name,width,height"), "gif,320,180\n");
    // -count_frames decodes the whole file; 5 s at --fps 8 gives 40 frames, with 2 frames of slack
    // for rounding at either end.
    const int frames = std::atoi(probe(out, "-count_frames -show_entries stream=nb_read_frames").c_str());
    EXPECT_NEAR(frames, 40, 2);
    EXPECT_NEAR(std::atof(probe(out, "-show_entries format=duration").c_str()), 5.0, 0.25);

    // The choice is for GIFs only, and within bounds.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"export", src, "-o", root + "/x.mp4", "--fps", "8"},
          std::vector<std::string>{"export", src, "-o", root + "/x.gif", "--fps", "0"},
          std::vector<std::string>{"export", src, "-o", root + "/x.gif", "--width", "wide"}}) {
        std::vector<std::string> argv{kLumora};
        argv.insert(argv.end(), bad.begin(), bad.end());
        // Each bad combination is a usage error with exit code 2: --fps on an MP4 target, a rate
        // of zero, or a width that is not a number. bad.back() names the offending value on
        // failure.
        EXPECT_EQ(run(argv, 60000).exitCode, 2) << bad.back();
    }
}

TEST_F(ExportToolTest, CtrlCCancelsAndLeavesNoFile) {
    // Long enough that the export is still running when the signal comes.
    const std::string src = makeSource("long.flv", 60, "1280x720", false);
    const std::string outDir = root + "/out";
    std::filesystem::create_directories(outDir);
    const std::string errFile = root + "/export.err";
    // stderr goes to errFile so the progress lines can be polled while the process runs.
    const pid_t pid = spawn({kLumora, "export", src, "-o", outDir + "/long.mp4"}, errFile);
    // Waiting for the first percent ensures that the export has begun in the engine before SIGINT
    // is sent.
    ASSERT_TRUE(waitUntil([&] { return readText(errFile).find("exporting, 1 %") != std::string::npos; }, 120000))
        << readText(errFile);
    ::kill(pid, SIGINT);
    // waitExit gives an empty optional if the process is still running after 60 s; a cancelled
    // export exits with 1, apart from the 2 of usage errors.
    const auto code = waitExit(pid, 60000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(readText(errFile).find("cancelled"), std::string::npos) << readText(errFile);
    // The folder was created empty above, so any entry here is a partial file that cancelling left
    // behind.
    EXPECT_TRUE(filesIn(outDir).empty()) << filesIn(outDir).front();
}

TEST_F(ExportToolTest, WhatCannotBeExportedIsSaid) {
    const std::string src = makeSource("rec.flv", 1, "160x120");
    // A file that already holds content, checked at the end to prove a refused export does not
    // overwrite it.
    writeText(root + "/taken.mp4", "mine");
    // Has the right extension but is not a recording, so it gets past the file check and fails at
    // opening.
    writeText(root + "/notes.flv", "not a recording");
    // Exit code 1 marks failures found while running, 2 marks usage errors; text is what stderr
    // must contain.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* text;
    } cases[] = {
        {{"export", src, "-o", root + "/taken.mp4"}, 1, "already exists"},
        {{"export", root + "/missing.flv", "-o", root + "/a.mp4"}, 1, "is not a file"},
        {{"export", root + "/notes.flv", "-o", root + "/b.mp4"}, 1, "Couldn't open video file"},
        {{"export"}, 2, "export needs a file"},
        {{"export", src, src}, 2, "only one file"},
        {{"export", src, "--fast"}, 2, "unknown argument"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kLumora};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv, 60000);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.text << ": " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    // The refused export left the existing file's content as it was.
    EXPECT_EQ(readText(root + "/taken.mp4"), "mine");
    // A source that could not be opened leaves no output file behind.
    EXPECT_FALSE(std::filesystem::exists(root + "/b.mp4"));
}
