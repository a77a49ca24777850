// The marker beside the work file and what a start does when it finds one: the
// cut-off recording is moved aside, never deleted or written over, and a marker's
// text never points the move at another file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TempDir.h"
#include "common/folders/WorkPaths.h"
#include "common/folders/WorkRecovery.h"

namespace {

namespace fs = std::filesystem;

// A missing file reads as empty.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each test gets its own TempDir. folder() adds the trailing slash that the workrecovery calls are
// given.
class WorkRecoveryTest : public ::testing::Test {
protected:
    std::string folder() const { return dir.path() + "/"; }
    std::string flv() const { return dir.file("KivexWrk.flv"); }
    std::string avi() const { return dir.file("KivexWrk.avi"); }
    std::string marker() const { return dir.file(workpaths::kRecordingMarkerFile); }
    TempDir dir;
};

// markOpen writes the work file's name and a newline into the marker, and clearMark removes the
// marker again.
TEST_F(WorkRecoveryTest, MarkStandsWhileTheFileIsOpenAndGoesWithANormalClose) {
    EXPECT_FALSE(workrecovery::markerPresent(folder()));
    ASSERT_TRUE(workrecovery::markOpen(avi()));
    EXPECT_TRUE(workrecovery::markerPresent(folder()));
    EXPECT_EQ(readAll(marker()), "KivexWrk.avi\n");
    workrecovery::clearMark(avi());
    EXPECT_FALSE(workrecovery::markerPresent(folder()));
    // Nothing to do without a marker: a finished work file stays where it is.
    writeAll(flv(), "finished");
    EXPECT_FALSE(workrecovery::rescueDeadRecording(folder()));
    EXPECT_EQ(readAll(flv()), "finished");
}

TEST_F(WorkRecoveryTest, ACutOffRecordingIsMovedAsideUnderItsStartTime) {
    writeAll(flv(), "FLV cut off");
    ASSERT_TRUE(workrecovery::markOpen(flv()));
    const auto kept = workrecovery::rescueDeadRecording(folder());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->original, flv());
    EXPECT_EQ(fs::path(kept->path).parent_path(), fs::path(dir.path()));
    EXPECT_EQ(fs::path(kept->path).filename().string().rfind(workpaths::kRecoveredPrefix, 0), 0u);
    EXPECT_EQ(fs::path(kept->path).extension(), ".flv");
    EXPECT_EQ(readAll(kept->path), "FLV cut off");
    EXPECT_FALSE(fs::exists(flv()));
    EXPECT_FALSE(workrecovery::markerPresent(folder()));
    EXPECT_NE(workrecovery::noticeText(*kept).find(kept->path), std::string::npos);
    EXPECT_EQ(workrecovery::recoveredFiles(folder()), std::vector<std::string>{kept->path});
}

// Each round rewrites the same work file, marks it and rescues it. All three markers get one and
// the same second, yet all three files survive with their own content.
TEST_F(WorkRecoveryTest, TwoCutOffRecordingsOfOneSecondKeepBothNewestFirst) {
    std::vector<std::string> kept;
    for (const char* content : {"first", "second", "third"}) {
        writeAll(avi(), content);
        ASSERT_TRUE(workrecovery::markOpen(avi()));
        // Same start second for all three.
        struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        // With AT_FDCWD and flags 0, utimensat sets both the access and modification times of the
        // marker path.
        ASSERT_EQ(::utimensat(AT_FDCWD, marker().c_str(), times, 0), 0);
        auto r = workrecovery::rescueDeadRecording(folder());
        ASSERT_TRUE(r);
        kept.push_back(r->path);
    }
    EXPECT_EQ(readAll(kept[0]), "first");
    EXPECT_EQ(readAll(kept[1]), "second");
    EXPECT_EQ(readAll(kept[2]), "third");
    // recoveredFiles lists the newest rescue first, even within one second.
    EXPECT_EQ(workrecovery::recoveredFiles(folder()), (std::vector<std::string>{kept[2], kept[1], kept[0]}));
}

// Each case uses a fresh folder holding settings.xml, the work file and a marker with hostile or
// broken text. Whatever the marker says, only the work file is moved and settings.xml keeps its
// content.
TEST_F(WorkRecoveryTest, MarkerTextNeverChoosesAnotherFile) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"a path out of the folder", "../outside.flv\n"},
        {"another file in the folder", "settings.xml\n"},
        {"an absolute path", "/etc/passwd\n"},
        {"garbage", std::string("\x01\x02\xff", 3)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string f = d.path() + "/";
        writeAll(d.file("settings.xml"), "keep me");
        writeAll(d.file("KivexWrk.flv"), "the recording");
        writeAll(d.file(workpaths::kRecordingMarkerFile), c.text);
        const auto kept = workrecovery::rescueDeadRecording(f);
        // A damaged marker still means a recording died: the work file is kept.
        ASSERT_TRUE(kept);
        EXPECT_EQ(readAll(kept->path), "the recording");
        EXPECT_EQ(readAll(d.file("settings.xml")), "keep me");
        EXPECT_FALSE(workrecovery::markerPresent(f));
    }
}

// An empty work file is not kept, but the marker is still cleared and no recovered file appears.
TEST_F(WorkRecoveryTest, NothingWrittenYetLeavesNothingToKeep) {
    writeAll(flv(), "");
    ASSERT_TRUE(workrecovery::markOpen(flv()));
    EXPECT_FALSE(workrecovery::rescueDeadRecording(folder()));
    EXPECT_FALSE(workrecovery::markerPresent(folder()));
    EXPECT_TRUE(workrecovery::recoveredFiles(folder()).empty());
}

}  // namespace
