// Ctrl-C during `lumora record` stops the recording the orderly way and keeps it.
#include <filesystem>

#include "RecordFixture.h"

namespace rectest {
namespace {

using InterruptTest = RecordTest;

TEST_F(InterruptTest, CtrlCStopsAndKeepsTheFile) {
    saveSettings();
    audiotest::Tone tone(1000, 20);
    const std::string out = root + "/interrupted.flv";
    const std::string err = root + "/lumora.err";
    const pid_t pid = proctest::spawn({lumoraPath(), "record", "-o", out}, err);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(proctest::waitUntil(
        [&] { return proctest::readText(err).find("recording 0:02") != std::string::npos; }, 30000))
        << proctest::readText(err);
    ::kill(pid, SIGINT);
    const auto code = proctest::waitExit(pid, 30000);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << proctest::readText(err);

    const Probe info = probe(out);
    ASSERT_TRUE(info.ok);
    EXPECT_NE(info.stream("video"), nullptr);
    EXPECT_NE(info.stream("audio"), nullptr);
    EXPECT_GT(info.duration(), 2.0);
    EXPECT_LT(info.duration(), 6.0);
    // The recording is the named file; no copy stays behind as if unsaved.
    EXPECT_FALSE(std::filesystem::exists(workFile()));
    // The engine is idle again and takes the next recording.
    auto again = lumoraRecord({"--seconds", "1", "-o", root + "/again.flv"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
}

}  // namespace
}  // namespace rectest
