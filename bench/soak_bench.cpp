// Soak: many short recordings on one engine. Starts (or finds) the engine through
// the controller as the recorder does, then runs cycles of start, one second of
// recording, stop, in the four profiles in turn with sound, and checks that every
// work file plays (ffprobe). Prints the engine's resident memory, open descriptors
// and threads after a warm-up and at the end; the goal is flat: under 5 MB and no
// descriptor or thread more.
//   soak_bench [cycles] [--no-audio] [--frame-mode M]
//   (default 300 cycles through the configured capture method; needs DISPLAY and PulseAudio)
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/EngineCodes.h"
#include "common/client/CDoorConnection.h"
#include "common/client/CEngineClient.h"
#include "common/client/EngineCalls.h"
#include "common/config/CConfig.h"
#include "common/queue/CoutboundQueue.h"
#include "platform/Folders.h"

using namespace codes;

namespace {

// Turns engine events into queue posts, so the main thread reads them with pop in await; it
// returns 0 for every event.
class Sink : public IEngineEvents {
public:
    explicit Sink(CoutboundQueue& q) : q_(q) {}
    std::int32_t OnNewEngineMessage(std::int32_t eType, std::int32_t p1, std::int32_t p2, std::int32_t p3,
                                    std::int32_t p4, std::int32_t flags, const std::string& message) override {
        q_.post(eType, p1, p2, p3, p4, flags, message);
        return 0;
    }

private:
    CoutboundQueue& q_;
};

// A field left at -1 was not read, for example when the pid is -1 or the process is gone.
struct Usage {
    long rssKb = -1;
    int fds = -1;
    int threads = -1;
};

// The engine path is the controller's folder plus "ravelo", so a controller at /a/b/c gives
// /a/b/ravelo. Of all processes whose exe link matches it, the highest pid is kept; if none
// matches, the result is -1.
int enginePid() {
    // The newest process running the engine beside our controller.
    const std::string controller = HOLVAN_PATH;
    const std::string engine = controller.substr(0, controller.rfind('/') + 1) + "ravelo";
    int found = -1;
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        // Names that are not numbers, such as "self", give 0 from atoi and are skipped.
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        char exe[4096];
        // readlink does not terminate the buffer, so the comparison uses the returned length;
        // processes whose link cannot be read give n <= 0 and are skipped.
        const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, static_cast<std::size_t>(n)) == engine) found = std::max(found, pid);
    }
    ::closedir(d);
    return found;
}

// Names starting with '.' are skipped, so "." and ".." are not counted; a folder that cannot be
// opened gives -1.
int countEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

Usage usageOf(int pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
    u.fds = countEntries("/proc/" + std::to_string(pid) + "/fd");
    u.threads = countEntries("/proc/" + std::to_string(pid) + "/task");
    return u;
}

// The file counts as playing only when ffprobe exits with 0; the shell command wraps the path in
// single quotes.
bool plays(const std::string& file) {
    const std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file +
                            "' > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

// Any argument that is not an option is taken as the cycle count, at least 1, so a non-number
// gives atoi's 0 and becomes 1.
int main(int argc, char** argv) {
    int cycles = 300;
    bool audio = true;
    std::string frameMode;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-audio")
            audio = false;
        else if (a == "--frame-mode" && i + 1 < argc)
            frameMode = argv[++i];
        else
            cycles = std::max(1, std::atoi(argv[i]));
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "soak_bench: needs DISPLAY (and PulseAudio for sound)\n");
        return 2;
    }

    CEngineClient::Options o;
    o.controllerProgram = HOLVAN_PATH;
    CoutboundQueue queue{"SoakQueue"};
    CEngineClient client(nullptr, CEngineClient::MainCommandPoster{}, o);
    client.setSink(std::make_shared<Sink>(queue));
    if (!client.connect()) {
        std::fprintf(stderr, "soak_bench: cannot reach the engine\n");
        return 1;
    }
    auto post = [&](int c, int p1 = 0, int p2 = 0) {
        enginecalls::postEngineCommand(*client.connection(), c, p1, p2, 0, 0, {});
    };
    // Waits for status `which`, echoing every status as the recorder does.
    auto await = [&](int which, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            MessageRecord m;
            while (queue.pop(m)) {
                if (m.eType != chan::Main || m.code != msg::Status) continue;
                if (m.p2 != status::RecorderStarted) post(cmd::StatusEcho, m.p2);
                if (m.p2 == which) return true;
                if (m.p2 == status::EncoderError) return false;
            }
            queue.event().wait(100);
        }
        return false;
    };

    CConfig cfg(CConfig::Program::Recorder);
    const auto base = platform::specialFolderPath(platform::csidl::LOCAL_APPDATA);
    if (!base) {
        std::fprintf(stderr, "soak_bench: no local application-data folder\n");
        return 1;
    }
    cfg.setBaseFolder(*base);
    cfg.load();
    // The pid is looked up once, after connect; when it is -1, every usage value stays -1.
    const int pid = enginePid();
    struct Profile {
        bool alternate;
        const char* compression;
    } const profiles[] = {{false, "lossless"}, {false, "lossy"}, {true, "lossless"}, {true, "lossy"}};

    Usage warm, last;
    int bad = 0;
    // 300 cycles give a warm-up of 20 and 10 cycles give 5; with a single cycle the warm-up is 0,
    // i + 1 never equals it, and the warm figures stay -1.
    const int warmUp = std::min(20, cycles / 2);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        const Profile& p = profiles[i % 4];
        cfg.alternateEncoding = p.alternate;
        cfg.compression = p.compression;
        cfg.recordAudio = audio;
        if (!frameMode.empty()) cfg.frameMode = frameMode;
        cfg.recWidth = 640;
        cfg.recHeight = 480;
        if (!cfg.save()) {
            std::fprintf(stderr, "soak_bench: cannot save the settings\n");
            return 1;
        }
        // The settings file is saved first, then the engine is told to reload it, so the start
        // below uses this cycle's profile.
        post(cmd::ReloadConfig);
        post(cmd::SetRecordingSize, 0, 0);
        post(cmd::StartRecording, 0);
        // When a start fails, a stop is still sent and awaited, so the next cycle begins from a
        // stopped engine; the file is not checked.
        if (!await(status::EncoderStarted, 20000)) {
            std::fprintf(stderr, "soak_bench: cycle %d did not start\n", i);
            ++bad;
            post(cmd::StopRecording);
            await(status::EncoderStopped, 20000);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        post(cmd::StopRecording);
        if (!await(status::EncoderStopped, 20000)) {
            std::fprintf(stderr, "soak_bench: cycle %d did not stop\n", i);
            ++bad;
        } else if (!plays(cfg.workFilePath())) {
            std::fprintf(stderr, "soak_bench: cycle %d: %s does not play\n", i, cfg.workFilePath().c_str());
            ++bad;
        }
        // The warm-up snapshot is taken just after cycle number warmUp, and growth is measured
        // from it.
        if (i + 1 == warmUp) warm = usageOf(pid);
        if ((i + 1) % 50 == 0) {
            const Usage u = usageOf(pid);
            std::printf("cycle %4d: rss %ld kB, fds %d, threads %d\n", i + 1, u.rssKb, u.fds, u.threads);
            std::fflush(stdout);
        }
    }
    // Threads of a stopped recording have ended by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    last = usageOf(pid);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("engine pid %d, %d cycles in %.0f s, %d failed\n", pid, cycles, secs, bad);
    std::printf("after %d cycles: rss %ld kB, fds %d, threads %d\n", warmUp, warm.rssKb, warm.fds, warm.threads);
    std::printf("at the end:      rss %ld kB, fds %d, threads %d\n", last.rssKb, last.fds, last.threads);
    // Growth is the end figure minus the warm-up figure, so flat use shows zero or near-zero
    // values.
    std::printf("growth:          rss %+ld kB, fds %+d, threads %+d\n", last.rssKb - warm.rssKb,
                last.fds - warm.fds, last.threads - warm.threads);
    post(cmd::Exit);
    client.disconnect();
    return bad == 0 ? 0 : 1;
}
