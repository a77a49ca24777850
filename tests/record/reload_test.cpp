// Reloading the settings (53) while a recording runs: the running recording keeps
// the settings it started with and its file is whole; the next one takes the new
// ones. Also run in the ThreadSanitizer build, where a thread that read the settings
// while the reload rewrites them is reported.
#include "RecordFixture.h"

namespace rectest {
namespace {

using ReloadTest = RecordTest;

// Every picture sits on a frame slot of the rate (ms), or the rate was not the one used.
bool onSlots(const std::vector<std::uint32_t>& times, std::uint32_t periodMs) {
    for (std::uint32_t t : times)
        if (t % periodMs != 0) return false;
    return true;
}

// ffmpeg decodes the whole file without a complaint.
void expectWhole(const std::string& file) {
    auto r = proctest::run({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}, 60000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << file;
}

TEST_F(ReloadTest, ReloadsDuringARecordingChangeOnlyTheNextOne) {
    // 8 pictures a second: slots 125 ms apart, which 5 a second (200 ms) would miss.
    cfg_->frameRate = "8";
    cfg_->recWidth = 640;
    cfg_->recHeight = 480;
    cfg_->compression = "lossy";
    saveSettings();
    audiotest::Tone tone(1000, 30);
    audiotest::Child clock({"xclock", "-update", "1"});

    Recorder rec;
    ASSERT_TRUE(rec.connect());
    // The engine reads the file once at its start-up; the change below must come after.
    ASSERT_TRUE(logHas("Starting main thread", 30000)) << engineLog();
    rec.start();
    // From the moment the start is asked for, the file says otherwise and is read
    // again and again: while the recording starts its threads and while it runs.
    cfg_->frameRate = "5";
    cfg_->recWidth = 320;
    cfg_->recHeight = 240;
    cfg_->recordMouseHalo = !cfg_->recordMouseHalo;
    cfg_->recordCursorWhileTyping = !cfg_->recordCursorWhileTyping;
    saveSettings();
    int reloads = 0;
    auto reload = [&] {
        rec.post(cmd::ReloadConfig);
        ++reloads;
    };
    bool started = false;
    for (int i = 0; i < 1500 && !started; ++i) {
        reload();
        started = rec.await(msg::Status, status::EncoderStarted, 20).has_value();
    }
    if (!started) {
        // The log without the reloads' own lines.
        std::istringstream all(engineLog());
        std::string log, line;
        while (std::getline(all, line))
            if (line.find("CConfig::load") == std::string::npos) log += line + "\n";
        FAIL() << "the recording did not start; the engine's log ends:\n"
               << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        reload();
        proctest::sleepMs(20);
    }
    rec.post(cmd::StopRecording);
    auto stopped = rec.await(msg::Status, status::EncoderStopped);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->p3, status::StoppedWithFrames);
    EXPECT_GT(reloads, 20);

    const std::string first = root + "/first.flv";
    std::filesystem::copy_file(workFile(), first);
    const Probe info = probe(first);
    ASSERT_TRUE(info.ok);
    const auto* v = info.stream("video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->at("width"), "640");
    EXPECT_EQ(v->at("height"), "480");
    EXPECT_GT(info.duration(), 2.5);
    const FlvTags tags = readFlv(first);
    ASSERT_TRUE(tags.ok);
    ASSERT_GE(tags.videoTimes.size(), 3u);
    EXPECT_TRUE(onSlots(tags.videoTimes, 125)) << "the recording changed its frame rate";
    expectWhole(first);

    // The next recording records with what was reloaded.
    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted));
    proctest::sleepMs(2500);
    rec.post(cmd::StopRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStopped));
    const Probe next = probe(workFile());
    ASSERT_TRUE(next.ok);
    const auto* nv = next.stream("video");
    ASSERT_NE(nv, nullptr);
    EXPECT_EQ(nv->at("width"), "320");
    EXPECT_EQ(nv->at("height"), "240");
    const FlvTags nextTags = readFlv(workFile());
    ASSERT_TRUE(nextTags.ok);
    EXPECT_TRUE(onSlots(nextTags.videoTimes, 200));
    expectWhole(workFile());
}

}  // namespace
}  // namespace rectest
