// The engine killed (SIGKILL) at any moment of a recording, in every profile: the
// work file plays up to about a second before the kill, the next engine start keeps
// it aside and tells the client, and `lumora recover` makes a complete file of it.
// Also: what recover does with files cut off at any byte and with files that are no
// recording at all.
#include <signal.h>
#include <sys/wait.h>

#include <random>

#include "RecordFixture.h"
#include "common/folders/WorkPaths.h"
#include "common/folders/WorkRecovery.h"

namespace rectest {
namespace {

namespace fs = std::filesystem;

// What ffmpeg makes of a file when it decodes every stream.
struct Decoded {
    bool ok = false;      // ffmpeg ran to its end
    double seconds = 0;   // end of the last decoded frame of any stream
    int frames = 0;       // decoded pictures and sound frames
    std::string errors;   // what ffmpeg complained about
};

Decoded decode(const std::string& file) {
    Decoded d;
    auto r = proctest::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "framecrc", "-"}, 120000);
    d.errors = r.err;
    if (r.exitCode != 0) return d;
    std::map<int, double> tb;  // seconds per time-base unit of each output stream
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        int s = 0, num = 0, den = 0;
        if (std::sscanf(line.c_str(), "#tb %d: %d/%d", &s, &num, &den) == 3 && den > 0) {
            tb[s] = static_cast<double>(num) / den;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long dts = 0, pts = 0, dur = 0;
        if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld", &s, &dts, &pts, &dur) != 4) continue;
        d.seconds = std::max(d.seconds, static_cast<double>(pts + dur) * tb[s]);
        ++d.frames;
    }
    d.ok = true;
    return d;
}

// Whether the client heard (or hears within 20 s) the warning about a cut-off recording.
bool toldCutOff(Recorder& rec) {
    auto says = [](const MessageRecord& m) { return Recorder::text(m).find("cut off") != std::string::npos; };
    for (;;) {
        for (const auto& m : rec.seen(msg::Warning))
            if (says(m)) return true;
        if (!rec.await(msg::Warning, -1, 20000)) return false;
    }
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Profile {
    const char* name;
    bool alternate;
    const char* compression;
    const char* ext;
    bool mp4 = false;
};

const Profile kProfiles[] = {
    {"ScreenVideoMp3", false, "lossless", ".flv"},
    {"SorensonMp3", false, "lossy", ".flv"},
    {"HuffyuvMp2", true, "lossless", ".avi"},
    {"MjpegMp2", true, "lossy", ".avi"},
};

const Profile kMp4Profile = {"H264Aac", false, "lossy", ".mp4", true};

// An MP4 file's top-level boxes as a word, "ftyp moov mdat" ...
std::string boxList(const std::string& file) {
    std::string s;
    for (const auto& b : mp4Boxes(file)) s += (s.empty() ? "" : " ") + b;
    return s;
}

void PrintTo(const Profile& p, std::ostream* os) { *os << p.name; }

enum class Moment { StartUp, Recording, Paused, Stopping };

const char* momentName(Moment m) {
    switch (m) {
    case Moment::StartUp: return "StartUp";
    case Moment::Recording: return "Recording";
    case Moment::Paused: return "Paused";
    case Moment::Stopping: return "Stopping";
    }
    return "?";
}

// How far the file may fall short of the time recorded before the kill: the second
// the writer may hold back, and a loaded machine's late ticks and messages.
constexpr double kMayLoseSeconds = 2.0;
// How far the recovered file's stated length may differ from what decodes: one
// frame period at 7 frames a second and a little rounding.
constexpr double kLengthMatchSeconds = 0.4;

class CrashTest : public RecordTest,
                  public ::testing::WithParamInterface<std::tuple<Profile, Moment>> {
protected:
    pid_t enginePid() {
        pid_t pid = -1;
        proctest::waitUntil(
            [&] {
                try {
                    auto kids = proctest::childrenNamed("ravelo");
                    if (kids.size() == 1) pid = kids[0];
                } catch (const std::exception&) {
                    // A process (the controller) ended while /proc was read: look again.
                }
                return pid > 0;
            },
            10000);
        return pid;
    }

    std::string workFolder() const { return workpaths::workFolder(dataFolder); }
    std::string marker() const { return workpaths::recordingMarkerFile(dataFolder); }

    std::vector<std::string> recovered() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(workFolder(), ec))
            if (e.path().filename().string().rfind(workpaths::kRecoveredPrefix, 0) == 0)
                out.push_back(e.path().string());
        return out;
    }
};

TEST_P(CrashTest, KilledEngineLeavesAPlayableFileThatRecoverFinishes) {
    const Profile& p = std::get<0>(GetParam());
    const Moment moment = std::get<1>(GetParam());
    cfg_->alternateEncoding = p.alternate;
    cfg_->compression = p.compression;
    cfg_->frameRate = "7";
    cfg_->mp4Recording = p.mp4;
    cfg_->mp4Width = 640;
    cfg_->mp4Height = 360;
    saveSettings();
    audiotest::Tone tone(1000, 60);
    ASSERT_TRUE(tone.ok());
    // A picture that changes every second, so that the FLV codecs write pictures.
    audiotest::Child clock({"xclock", "-update", "1"});

    std::random_device seed;
    std::mt19937 rng(seed());
    auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    // ---- record, then kill the engine at the chosen moment ----
    double recorded = 0;  // seconds of recording before the kill (0: none promised)
    {
        Recorder rec;
        ASSERT_TRUE(rec.connect());
        const pid_t pid = enginePid();
        ASSERT_GT(pid, 0);
        rec.start();
        if (moment == Moment::StartUp) {
            const int ms = between(0, 400);
            SCOPED_TRACE("killed " + std::to_string(ms) + " ms after the start command");
            proctest::sleepMs(ms);
        } else {
            ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted)) << engineLog();
            const auto started = std::chrono::steady_clock::now();
            proctest::sleepMs(between(1500, 3500));
            if (moment == Moment::Paused) {
                rec.post(cmd::PauseRecording);
                ASSERT_TRUE(rec.await(msg::Status, status::EncoderPaused)) << engineLog();
                recorded = secondsSince(started);
                proctest::sleepMs(between(300, 1500));
            } else if (moment == Moment::Stopping) {
                recorded = secondsSince(started);
                rec.post(cmd::StopRecording);
                proctest::sleepMs(between(0, 200));
            } else {
                recorded = secondsSince(started);
            }
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    }
    SCOPED_TRACE(std::string("recorded about ") + std::to_string(recorded) + " s before the kill");

    // ---- the work file as the dead engine left it ----
    const std::string work = workFile();
    std::error_code ec;
    const bool hasContent = fs::exists(work, ec) && fs::file_size(work, ec) > 0;
    double live = 0;
    if (recorded > 0) {
        ASSERT_TRUE(hasContent) << "the kill cost the whole recording";
        const Probe info = probe(work);
        ASSERT_TRUE(info.ok) << "ffprobe cannot read the killed recording";
        ASSERT_NE(info.stream("video"), nullptr);
        const Decoded d = decode(work);
        ASSERT_TRUE(d.ok) << d.errors;
        EXPECT_GT(d.frames, 0);
        EXPECT_GE(d.seconds, recorded - kMayLoseSeconds) << "held back too long";
        EXPECT_LE(d.seconds, recorded + kMayLoseSeconds);
        live = d.seconds;
        if (std::string(p.ext) == ".avi") {
            // No index yet, but sizes and counts as of the last second: readers see
            // how long it is.
            EXPECT_GT(info.duration(), 0) << "the killed AVI states no length";
            EXPECT_NEAR(info.duration(), d.seconds, kMayLoseSeconds);
        }
        if (p.mp4) {
            // Fragments, and no closing index: the writer never finished it.
            const std::string boxes = boxList(work);
            EXPECT_NE(boxes.find("moof"), std::string::npos) << boxes;
        }
        if (moment != Moment::Stopping) {
            EXPECT_TRUE(fs::exists(marker(), ec)) << "nothing says the recording died";
        }
    }
    const bool finishedBeforeKill = !fs::exists(marker(), ec);

    // ---- the next start keeps the file and says so ----
    // After a kill during a pause, recover runs before any engine has started again.
    const bool offline = moment == Moment::Paused;
    if (!offline) {
        Recorder rec;
        ASSERT_TRUE(rec.connect());
        if (hasContent && !finishedBeforeKill) {
            EXPECT_TRUE(toldCutOff(rec)) << "the client was not told; " << engineLog();
            EXPECT_TRUE(logHas("cut off", 10000)) << engineLog();
            EXPECT_FALSE(fs::exists(work, ec)) << "the work file stayed where the next recording replaces it";
            ASSERT_EQ(recovered().size(), 1u);
            EXPECT_EQ(recovered()[0].substr(recovered()[0].size() - 4), p.ext);
        } else {
            // A finished file, or nothing written: nothing to keep aside.
            ASSERT_TRUE(proctest::waitUntil([&] { return !engineLog().empty(); }, 10000));
            EXPECT_TRUE(recovered().empty());
        }
        EXPECT_FALSE(fs::exists(marker(), ec));
    }
    if (!offline && recovered().empty()) return;

    // ---- lumora recover finishes it ----
    const std::string out = root + "/recovered" + p.ext;
    auto r = proctest::run({lumoraPath(), "recover", "-o", out}, 120000);
    if (moment == Moment::StartUp && r.exitCode != 0) {
        // Killed before the first picture: a clear reason, nothing written.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("no pictures"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out, ec));
        EXPECT_TRUE(recovered().empty()) << "an empty leftover stays in front of older recordings";
        return;
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(out), std::string::npos);
    EXPECT_TRUE(recovered().empty()) << "the recovered source stays in the work folder";
    EXPECT_FALSE(fs::exists(marker(), ec));
    EXPECT_FALSE(fs::exists(work, ec));
    const Probe info = probe(out);
    ASSERT_TRUE(info.ok);
    ASSERT_NE(info.stream("video"), nullptr);
    ASSERT_GT(info.duration(), 0) << "no duration in the recovered file";
    const Decoded d = decode(out);
    ASSERT_TRUE(d.ok) << d.errors;
    EXPECT_EQ(d.errors, "") << "the recovered file does not decode cleanly";
    EXPECT_NEAR(info.duration(), d.seconds, kLengthMatchSeconds);
    EXPECT_GE(d.seconds, live - kLengthMatchSeconds) << "recover lost part of the file";
    if (p.mp4) {
        // A normal MP4 with the index in front, no fragments.
        const std::string boxes = boxList(out);
        EXPECT_EQ(boxes.find("moof"), std::string::npos) << boxes;
        ASSERT_NE(boxes.find("moov"), std::string::npos) << boxes;
        EXPECT_LT(boxes.find("moov"), boxes.find("mdat")) << boxes;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, CrashTest,
    ::testing::Combine(::testing::ValuesIn(kProfiles),
                       ::testing::Values(Moment::StartUp, Moment::Recording, Moment::Paused, Moment::Stopping)),
    [](const auto& param) {
        return std::string(std::get<0>(param.param).name) + "_" + momentName(std::get<1>(param.param));
    });

// MP4: killed while recording and while paused (the latter recovered offline).
INSTANTIATE_TEST_SUITE_P(
    Mp4, CrashTest,
    ::testing::Combine(::testing::Values(kMp4Profile), ::testing::Values(Moment::Recording, Moment::Paused)),
    [](const auto& param) {
        return std::string(std::get<0>(param.param).name) + "_" + momentName(std::get<1>(param.param));
    });

// A marker found when a recording starts (the one before died in an engine that
// kept running, its thread abandoned): the old file is kept aside, not replaced.
using StartRescueTest = RecordTest;

TEST_F(StartRescueTest, TheNextRecordingKeepsACutOffFileItFinds) {
    cfg_->recordAudio = false;
    saveSettings();
    Recorder rec;
    ASSERT_TRUE(rec.connect());
    ASSERT_TRUE(logHas("Lumora Server starting", 20000)) << engineLog();
    const std::string old = std::string("FLV\x01\x05", 5) + "an older recording";
    fs::create_directories(fs::path(workFile()).parent_path());
    proctest::writeText(workFile(), old);
    ASSERT_TRUE(workrecovery::markOpen(workFile()));

    rec.start();
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStarted)) << engineLog();
    EXPECT_TRUE(toldCutOff(rec)) << "the client was not told; " << engineLog();
    proctest::sleepMs(1500);
    rec.post(cmd::StopRecording);
    ASSERT_TRUE(rec.await(msg::Status, status::EncoderStopped)) << engineLog();

    const auto kept = workrecovery::recoveredFiles(workpaths::workFolder(dataFolder));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(proctest::readText(kept[0]), old);
    EXPECT_FALSE(workrecovery::markerPresent(workpaths::workFolder(dataFolder)));
    const Probe info = probe(workFile());
    ASSERT_TRUE(info.ok) << "the new recording is not a finished file";
    EXPECT_GT(info.duration(), 0.5);
}

// ---- recover on its own: files cut at any byte, files that are no recording ----

class RecoverFileTest : public proctest::Session {
protected:
    void SetUp() override {
        proctest::Session::SetUp();
        CConfig cfg(CConfig::Program::Recorder);
        cfg.load();
        cfg.lumfolder = root + "/videos";
        fs::create_directories(cfg.lumfolder);
        ASSERT_TRUE(cfg.save());
    }

    // A short finished recording in one of the profiles' codec pairs, made by ffmpeg.
    std::string make(const std::string& name, const std::string& video, const std::string& audio,
                     const std::string& pixFmt) {
        const std::string file = root + "/" + name;
        auto r = proctest::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                "testsrc=size=320x240:rate=7", "-f", "lavfi", "-i", "sine=r=44100:f=440", "-t",
                                "4", "-c:v", video, "-pix_fmt", pixFmt, "-g", "42", "-c:a", audio, "-b:a", "64k",
                                file},
                               60000);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return file;
    }

    static void truncateTo(const std::string& from, const std::string& to, std::uintmax_t bytes) {
        std::string data = proctest::readText(from);
        data.resize(std::min<std::size_t>(data.size(), bytes));
        proctest::writeText(to, data);
    }

    proctest::RunResult recover(const std::string& in, const std::string& out) {
        return proctest::run({proctest::kLumora, "recover", in, "-o", out}, 60000);
    }
};

TEST_F(RecoverFileTest, AFileCutAtAnyByteLosesOnlyItsTornTail) {
    struct Source {
        const char* name;
        const char* video;
        const char* audio;
        const char* pixFmt;
    };
    const Source sources[] = {
        {"sv.flv", "flashsv", "libmp3lame", "bgr24"},
        {"h263.flv", "flv1", "libmp3lame", "yuv420p"},
        {"huff.avi", "huffyuv", "mp2", "rgb32"},
        {"mjpeg.avi", "mjpeg", "mp2", "yuvj420p"},
    };
    std::mt19937 rng(std::random_device{}());
    for (const auto& s : sources) {
        const std::string whole = make(s.name, s.video, s.audio, s.pixFmt);
        const std::uintmax_t size = fs::file_size(whole);
        // Cuts inside the last packet, in the middle, at a random byte, and just
        // before the closing index or metadata.
        const std::uintmax_t cuts[] = {size * 3 / 4, size / 2, size - 1,
                                       std::uniform_int_distribution<std::uintmax_t>(size / 4, size - 1)(rng)};
        for (std::uintmax_t cut : cuts) {
            SCOPED_TRACE(std::string(s.name) + " cut at " + std::to_string(cut) + " of " + std::to_string(size));
            const std::string torn = root + "/torn-" + s.name;
            const std::string out = root + "/out-" + std::to_string(cut) + "-" + s.name;
            truncateTo(whole, torn, cut);
            auto r = recover(torn, out);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const Probe info = probe(out);
            ASSERT_TRUE(info.ok);
            ASSERT_NE(info.stream("video"), nullptr);
            const Decoded d = decode(out);
            ASSERT_TRUE(d.ok) << d.errors;
            EXPECT_EQ(d.errors, "") << "a torn packet was kept";
            EXPECT_NEAR(info.duration(), d.seconds, kLengthMatchSeconds);
            // The cut-off file holds about cut/size of the recording; recover keeps it.
            const double expected = 4.0 * static_cast<double>(cut) / static_cast<double>(size);
            EXPECT_GT(d.seconds, expected - 1.5);
            // The source is the user's own file: it stays.
            EXPECT_TRUE(fs::exists(torn));
        }
    }
}

// A torn tail can read as a stream of its own (a sound stream without channels);
// cuts every 1013 bytes through a Flash file with sound meet several such tails.
TEST_F(RecoverFileTest, CutsAllThroughAFlashFileWithSoundRecover) {
    const std::string whole = make("sweep.flv", "flashsv", "libmp3lame", "bgr24");
    const std::uintmax_t size = fs::file_size(whole);
    for (std::uintmax_t cut = size / 4; cut < size; cut += 1013) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(size));
        const std::string torn = root + "/torn-sweep.flv";
        const std::string out = root + "/out-" + std::to_string(cut) + "-sweep.flv";
        truncateTo(whole, torn, cut);
        auto r = recover(torn, out);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Probe info = probe(out);
        ASSERT_TRUE(info.ok);
        EXPECT_NE(info.stream("video"), nullptr);
        EXPECT_NE(info.stream("audio"), nullptr);
        fs::remove(out);
    }
}

TEST_F(RecoverFileTest, WhatIsNoRecordingGetsAClearErrorAndNoFile) {
    std::mt19937 rng(7);
    std::string noise(64 * 1024, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    struct Case {
        const char* name;
        std::string content;
        const char* says;
    };
    const Case cases[] = {
        {"empty.flv", "", "empty"},
        {"noise.flv", noise, "not an FLV, AVI or MP4 recording"},
        {"flv-header-then-noise.flv", std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13) + noise, "cannot recover"},
        {"riff-then-noise.avi", std::string("RIFF\xff\xff\xff\xff" "AVI LIST", 16) + noise, "cannot recover"},
        {"text.avi", "not a video at all\n", "not an FLV, AVI or MP4 recording"},
        {"ftyp-then-noise.mp4", std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) + noise, "cannot recover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = root + "/" + c.name;
        const std::string out = root + "/out-" + c.name;
        proctest::writeText(in, c.content);
        auto r = recover(in, out);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        // Nothing half-written is left beside the target either.
        for (const auto& e : fs::directory_iterator(root))
            EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
}

TEST_F(RecoverFileTest, WithNothingCutOffItSaysSo) {
    auto r = proctest::run({proctest::kLumora, "recover"}, 30000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no cut-off recording"), std::string::npos) << r.err;
    auto help = proctest::run({proctest::kLumora, "recover", "--help"}, 30000);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: lumora recover"), std::string::npos);
    auto bad = proctest::run({proctest::kLumora, "recover", "a.flv", "b.flv"}, 30000);
    EXPECT_EQ(bad.exitCode, 2);
}

}  // namespace
}  // namespace rectest
