// Editing a recording the engine made, through `lumora info` and `lumora trim`:
// the sizes come back through the door, a trim gives the asked length, and a file
// that is not a recording is refused with its reason and left as it was.
#include <fstream>
#include <iterator>

#include "RecordFixture.h"

namespace rectest {
namespace {

// Reads the whole file as raw bytes so a recording can be compared byte for byte before and after
// a trim; a file that cannot be opened reads as empty.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EditSession : public RecordTest {
protected:
    // Takes the arguments by value so the lumora path can be put in front without touching the
    // caller's list.
    proctest::RunResult lumora(std::vector<std::string> args) {
        args.insert(args.begin(), lumoraPath());
        return proctest::run(args, 90000);
    }
};

TEST_F(EditSession, InfoAndTrimWorkOnARecordingTheEngineMade) {
    cfg_->compression = "lossy";  // Sorenson H.263 with MP3
    cfg_->frameRate = "10";
    saveSettings();
    audiotest::Tone tone(1000, 15);
    ASSERT_TRUE(tone.ok());
    // xclock redraws every second, so the recorded screen keeps changing.
    audiotest::Child clock({"xclock", "-update", "1"});
    const std::string recording = root + "/recording.flv";
    auto made = lumoraRecord({"--seconds", "5", "-o", recording});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    auto info = lumora({"info", recording});
    ASSERT_EQ(info.exitCode, 0) << info.err << engineLog();
    EXPECT_NE(info.out.find("640 x 480"), std::string::npos) << info.out;
    // The length shown matches the five seconds asked of the recording.
    EXPECT_NE(info.out.find("length 5 s"), std::string::npos) << info.out;

    // Taken before the trim so the last check can show that trim writes only the -o file.
    const std::string before = readAll(recording);
    const std::string out = root + "/trimmed.flv";
    auto trim = lumora({"trim", recording, "--start", "1500", "--end", "4000", "-o", out});
    ASSERT_EQ(trim.exitCode, 0) << trim.err << engineLog();
    // On success trim prints the output path and a newline, and nothing else.
    EXPECT_EQ(trim.out, out + "\n");
    const Probe p = probe(out);
    ASSERT_TRUE(p.ok);
    ASSERT_NE(p.stream("video"), nullptr);
    EXPECT_EQ(p.stream("video")->at("codec_name"), "flv1");
    // The marks 1500 to 4000 give 4000 - 1500 = 2500, so 2.5 s is expected, give or take 0.11 s.
    EXPECT_NEAR(p.duration(), 2.5, 0.1 + 0.01);
    EXPECT_TRUE(readAll(recording) == before) << "the source recording changed";
}

// An MP4 made while the settings say FLV: trimmed into the MP4 work file, copied out
// as a plain MP4 of the marked length.
TEST_F(EditSession, AnMp4RecordingIsTrimmedToTheMarks) {
    // The info check below looks for these same 640 x 360 sizes.
    cfg_->mp4Width = 640;
    cfg_->mp4Height = 360;
    saveSettings();
    audiotest::Tone tone(1000, 15);
    ASSERT_TRUE(tone.ok());
    audiotest::Child clock({"xclock", "-update", "1"});
    const std::string recording = root + "/recording.mp4";
    auto made = lumoraRecord({"--seconds", "4", "-o", recording});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    auto info = lumora({"info", recording});
    ASSERT_EQ(info.exitCode, 0) << info.err << engineLog();
    EXPECT_NE(info.out.find("640 x 360"), std::string::npos) << info.out;

    const std::string before = readAll(recording);
    const std::string out = root + "/trimmed.mp4";
    // The marks 1100 to 3000 give 1.9 s. The check below allows one picture at 30 per second plus
    // 0.01 s.
    auto trim = lumora({"trim", recording, "--start", "1100", "--end", "3000", "-o", out});
    ASSERT_EQ(trim.exitCode, 0) << trim.err << engineLog();
    const Probe p = probe(out);
    ASSERT_TRUE(p.ok);
    ASSERT_NE(p.stream("video"), nullptr);
    ASSERT_NE(p.stream("audio"), nullptr);
    EXPECT_EQ(p.stream("video")->at("codec_name"), "h264");
    EXPECT_EQ(p.stream("audio")->at("codec_name"), "aac");
    EXPECT_NEAR(std::atof(p.stream("video")->at("duration").c_str()), 1.9, 1.0 / 30 + 0.01);
    const auto boxes = mp4Boxes(out);
    // Gives the index of the first box of that type, or the box count if there is none, so a
    // missing moov makes the check fail.
    const auto at = [&](const char* type) { return std::find(boxes.begin(), boxes.end(), type) - boxes.begin(); };
    EXPECT_LT(at("moov"), at("mdat")) << "the index is not in front";
    EXPECT_TRUE(readAll(recording) == before) << "the source recording changed";
}

TEST_F(EditSession, AFileThatIsNotARecordingIsRefusedAndLeftAlone) {
    saveSettings();
    const std::string fake = root + "/notes.flv";
    // The exact text is compared again at the end to show that neither command changed the file.
    proctest::writeText(fake, "this is a text file, not a video\n");

    auto info = lumora({"info", fake});
    EXPECT_EQ(info.exitCode, 1) << info.err;
    EXPECT_NE(info.err.find("cannot read"), std::string::npos) << info.err;

    auto trim = lumora({"trim", fake, "--start", "0", "--end", "1000", "-o", root + "/out.flv"});
    // Only a nonzero code is required here, while info must give exactly 1.
    EXPECT_NE(trim.exitCode, 0);
    EXPECT_NE(trim.err.find("trim failed"), std::string::npos) << trim.err;
    // A refused trim leaves no partial output behind.
    EXPECT_FALSE(std::filesystem::exists(root + "/out.flv"));
    EXPECT_EQ(readAll(fake), "this is a text file, not a video\n");
}

}  // namespace
}  // namespace rectest
