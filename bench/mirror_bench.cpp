// CPU cost of the mirror frame source per recorded minute, on an idle and on a
// busy screen, against the screen-copy (GDI) source and `ffmpeg -f x11grab` in
// the same run. Every source runs at 15 frames a second on a private
// 1920x1080 Xvfb whose own CPU time is counted too: the copies are the server's
// work. Target: the idle mirror (engine + server) costs under a tenth of x11grab.
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLUMORA_BENCH=ON -DLUMORA_TESTS=OFF
//   cmake --build build/bench --target mirror_bench && build/bench/mirror_bench [seconds]
// (seconds per measurement, default 10; results are scaled to one minute).
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config/CConfig.h"
#include "common/queue/CcmdQueue.h"
#include "engine/capture/GdiFrame.h"
#include "engine/capture/MirrorFrame.h"
#include "engine/core/CServerShared.h"

namespace {

using Clock = std::chrono::steady_clock;

double processCpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// utime + stime of another process, in seconds.
double otherCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields after the name: state is 3; utime 14 and stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t startServer(std::string& display) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
        char c = 0;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    display = number.empty() ? std::string() : ":" + number;
    return pid;
}

// The busy screen: a 640x360 area (a small video) repainted 30 times a second
// and a text-sized cell changing 10 times a second, in a process of its own so
// its CPU is nobody's cost.
int animate(const char* displayName) {
    Display* d = XOpenDisplay(displayName);
    if (!d) return 1;
    const int s = DefaultScreen(d);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x303030;
    Window w = XCreateWindow(d, RootWindow(d, s), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    for (unsigned frame = 0;; ++frame) {
        for (int band = 0; band < 360; band += 8) {
            XSetForeground(d, gc, (frame * 2654435761u + static_cast<unsigned>(band) * 40503u) & 0xffffff);
            XFillRectangle(d, w, gc, 200, 200 + band, 640, 8);
        }
        if (frame % 3 == 0) {
            XSetForeground(d, gc, frame & 1 ? 0xffffff : 0);
            XFillRectangle(d, w, gc, 1200 + static_cast<int>(frame % 40) * 10, 900, 8, 16);
        }
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
}

struct Cost {
    double engine = 0;  // the source's own process (or ffmpeg)
    double server = 0;  // the X server
    long frames = 0;
};

// Frame-readies drained (as an encoder would) until `until`.
long drainUntil(CcmdQueue& queue, Clock::time_point until) {
    long frames = 0;
    cmdData d;
    while (Clock::now() < until) {
        // Woken by the frame-readies themselves; the time-out only ends the run,
        // and must not add wake-ups of its own to an idle source's bill.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        queue.event().wait(static_cast<int>(std::max<long long>(left.count(), 1)));
        while (queue.pop(d))
            if (d.command == 28) ++frames;
    }
    return frames;
}

// Opening and closing happen once a recording, not once a minute: only the
// steady state, after a second of warming up, is measured.
constexpr int kWarmUpSeconds = 1;

Cost measureSource(VideoFrame& source, pid_t server, CcmdQueue& queue, int seconds) {
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    Cost c;
    source.Open(pictures, format);
    drainUntil(queue, Clock::now() + std::chrono::seconds(kWarmUpSeconds));
    const double cpu0 = processCpu(), srv0 = otherCpu(server);
    c.frames = drainUntil(queue, Clock::now() + std::chrono::seconds(seconds));
    c.engine = processCpu() - cpu0;
    c.server = otherCpu(server) - srv0;
    source.Stop();
    source.Close();
    return c;
}

Cost measureX11grab(const std::string& display, pid_t server, int seconds) {
    Cost c;
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        const std::string t = std::to_string(seconds + kWarmUpSeconds + 2);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "15",
               "-video_size", "1920x1080", "-i", display.c_str(), "-t", t.c_str(), "-c:v", "copy", "-f",
               "null", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
    const double cpu0 = otherCpu(pid), srv0 = otherCpu(server);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    c.engine = otherCpu(pid) - cpu0;
    c.server = otherCpu(server) - srv0;
    c.frames = 15L * seconds;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1, 0};
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--animate") == 0) return animate(argv[2]);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

    std::string display;
    const pid_t server = startServer(display);
    if (display.empty()) {
        std::fprintf(stderr, "mirror_bench: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
    CConfig::instance().frameRate = "15";
    CcmdQueue main{"MainCmdQueueEvent"}, encoder{"EncoderThreadCommandEvent"};
    CServerShared::instance().registerQueues(&main, &encoder);

    const double scale = 60.0 / seconds;
    std::printf("CPU seconds per recorded minute at 15 fps, 1920x1080 (%d s runs)\n", seconds);
    std::printf("%-6s %-8s %10s %10s %10s %8s\n", "screen", "source", "process", "X server", "total",
                "frames");
    double idleMirror = -1, idleGrab = -1, idleBase = 0;
    for (const bool busy : {false, true}) {
        pid_t animator = -1;
        if (busy) {
            animator = fork();
            if (animator == 0) {
                execl("/proc/self/exe", argv[0], "--animate", display.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto report = [&](const char* name, const Cost& c) {
            if (c.engine < 0) {
                std::printf("%-6s %-8s %10s\n", busy ? "busy" : "idle", name, "failed");
                return;
            }
            std::printf("%-6s %-8s %10.3f %10.3f %10.3f %8.0f\n", busy ? "busy" : "idle", name,
                        c.engine * scale, c.server * scale, (c.engine + c.server) * scale,
                        static_cast<double>(c.frames) * scale);
        };
        {
            // Nothing recording: what the server (and this process) cost anyway.
            Cost c;
            drainUntil(encoder, Clock::now() + std::chrono::seconds(kWarmUpSeconds));
            const double cpu0 = processCpu(), srv0 = otherCpu(server);
            drainUntil(encoder, Clock::now() + std::chrono::seconds(seconds));
            c.engine = processCpu() - cpu0;
            c.server = otherCpu(server) - srv0;
            report("none", c);
            if (!busy) idleBase = c.engine + c.server;
        }
        {
            MirrorFrame mirror(CaptureDeps::processWide(), platform::DamageMirror::instance());
            const Cost c = measureSource(mirror, server, encoder, seconds);
            report("mirror", c);
            if (!busy) idleMirror = c.engine + c.server;
        }
        {
            GdiFrame gdi(CaptureDeps::processWide());
            report("screen", measureSource(gdi, server, encoder, seconds));
        }
        const Cost g = measureX11grab(display, server, seconds);
        report("x11grab", g);
        if (!busy && g.engine >= 0) idleGrab = g.engine + g.server;
        if (animator > 0) {
            kill(animator, SIGTERM);
            waitpid(animator, nullptr, 0);
        }
    }
    // The server's time is read in clock ticks (10 ms): both sides net of the
    // idle baseline, so a tick of the server's own housekeeping decides nothing.
    if (idleMirror >= 0 && idleGrab > 0) {
        const double mirror = std::max(idleMirror - idleBase, 0.0);
        const double grab = std::max(idleGrab - idleBase, 1e-9);
        std::printf("idle mirror / idle x11grab, net of nothing recording = %.3f (target below 0.1: %s)\n",
                    mirror / grab, mirror < grab / 10 ? "met" : "NOT met");
    }
    CServerShared::instance().registerQueues(nullptr, nullptr);
    // The server ends with this process (its parent-death signal); ending it
    // first would break the connections that static objects still hold.
    return 0;
}
