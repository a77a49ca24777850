// One recorder per user: a second start hands its command line to the first
// and ends.
#include <filesystem>

#include "recorder_ui/RecorderUiFixture.h"

namespace uitest {
namespace {

class RecorderUiSingleInstance : public RecorderUiTest {
protected:
    // Every log file under the private home: the recorder's own lines go to the
    // engine's log while connected and to a file of its own before that.
    std::string allLogs() const {
        std::string all;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().extension() == ".log") all += proctest::readText(it->path().string());
        return all;
    }

    // The first line of the recent-files list, wherever the recorder keeps it.
    std::string firstRecent() const {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename() != "lumList.txt") continue;
            std::istringstream in(proctest::readText(it->path().string()));
            std::string line;
            std::getline(in, line);
            return line;
        }
        return {};
    }

    // A short FLV of the kind the recorder plays: Sorenson H.263 with MP3 sound.
    std::string makeClip() {
        const std::string clip = videos + "/Given clip.flv";
        auto r = proctest::run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=320x240:rate=7", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=22050", "-t", "3", "-c:v", "flv1", "-c:a",
                                "libmp3lame", "-ar", "22050", clip},
                               60000);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return clip;
    }
};

TEST_F(RecorderUiSingleInstance, ASecondStartShowsTheFirstOrHandsItTheFileToPlayAndEnds) {
    const std::string clip = makeClip();
    ASSERT_TRUE(rectest::probe(clip).ok);
    startDorvin();
    Face f = waitPadFace(gui::Ready);

    // A double click on the icon toggles the Control Pad and records nothing.
    doubleClickTray();
    f = waitFace([](const Face& x) { return !x.padVisible(); }, kStepMs, "the Control Pad to hide");
    proctest::sleepMs(1500);  // past any double-click time: a late single click would record now
    f = face();
    EXPECT_EQ(f.state(), gui::Ready) << "a double click started something";
    EXPECT_FALSE(f.padVisible());

    // A plain second start brings the first forward and ends.
    auto second = proctest::run({kDorvin}, kStartMs);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    f = waitFace([](const Face& x) { return x.padVisible(); }, kStepMs, "the first instance's Control Pad");
    EXPECT_TRUE(dorvinAlive());
    EXPECT_EQ(f.pid(), dorvinPid());

    // A second start with a file makes the first play it.
    second = proctest::run({kDorvin, clip}, kStartMs);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    // The player is not the first's own yet (the desktop's shows the file), so
    // Playing may pass quickly: the log and the recent list tell what happened.
    const std::string handed = "Got command from invoked instance of player to play file: \"" + clip + "\"";
    EXPECT_TRUE(proctest::waitUntil([&] { return allLogs().find(handed) != std::string::npos; }, kStepMs))
        << "the first instance did not log the handed-over file";
    EXPECT_TRUE(proctest::waitUntil(
        [&] {
            const std::string log = allLogs();
            const auto at = log.find(handed);
            return at != std::string::npos && log.find("Playing file", at) != std::string::npos;
        },
        kStepMs))
        << "the first instance did not play the handed-over file";
    EXPECT_TRUE(proctest::waitUntil([&] { return firstRecent() == clip; }, kStepMs))
        << "the played file is not at the top of the recent list: \"" << firstRecent() << "\"";
    f = face();
    EXPECT_EQ(f.pid(), dorvinPid()) << "the hook now answers for another process";
    EXPECT_TRUE(dorvinAlive());
    EXPECT_EQ(proctest::childrenNamed("dorvin").size(), 1u) << "a second recorder is still running";
}

}  // namespace
}  // namespace uitest
