// Reading a file's length and picture size, and telling the client when it cannot.
#include <filesystem>

#include "edit_fixture.h"

using namespace edittest;

namespace {

// Eighty-five frames at the 8.5 s the clip comment gives come back as a length of 8, so the whole
// seconds are kept and the half is dropped.
TEST(VideoSize, ReadsLengthAndPictureSize) {
    TempDir dir;
    Clip clip;
    clip.frames = 85;  // 8.5 s
    makeRecording(dir.file("rec.flv"), clip);
    // Earlier messages are drained so the final check sees only what getVideoSize itself sent; a
    // successful read sends none.
    drainMessages();
    VideoSizeInfo info;
    ASSERT_TRUE(FlashVideoEncoder::getVideoSize(dir.file("rec.flv"), false, info));
    EXPECT_EQ(info.length, 8);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_TRUE(takeMessages().empty());
}

// Each kind of unreadable input is tried loud and quiet: quiet only silences the report, the call
// still returns false, and a loud call sends exactly one message, code 33, with some text.
TEST(VideoSize, UnreadableFilesFailWithMessage33UnlessQuiet) {
    TempDir dir;
    flvtest::run("touch " + flvtest::quote(dir.file("empty.flv")));
    flvtest::run("echo 'just words' > " + flvtest::quote(dir.file("text.flv")));
    makeVoiceOver(dir.file("sound.flv"), 2, 440);
    for (const std::string name : {"empty.flv", "missing.flv", "text.flv", "sound.flv"}) {
        for (bool quiet : {false, true}) {
            drainMessages();
            VideoSizeInfo info;
            EXPECT_FALSE(FlashVideoEncoder::getVideoSize(dir.file(name), quiet, info)) << name;
            const auto msgs = takeMessages();
            if (quiet) {
                EXPECT_TRUE(msgs.empty()) << name;
            } else {
                ASSERT_EQ(msgs.size(), 1u) << name;
                EXPECT_EQ(msgs[0].code, 33);
                EXPECT_FALSE(textOf(msgs[0]).empty());
            }
        }
    }
}

}  // namespace
