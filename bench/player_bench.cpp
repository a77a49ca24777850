// The recorder's player against ffplay: CPU seconds (the player's process plus
// the X server that shows its pictures) and peak memory for playing one 1080p
// 15 fps FLV with sound to the end, on a private Xvfb big enough for the whole
// picture. Rows: our player, "ffplay -autoexit" (with its display) and
// "ffplay -nodisp -autoexit" (decoding and sound only). Goal: our total at most
// 1.0x ffplay with display.
//   player_bench [seconds]          (default 20; needs Xvfb, ffmpeg, ffplay, PulseAudio)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "recorder/player/CFlashViewer.h"

namespace {

// utime + stime of another process, in seconds.
double otherCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A screen larger than 1080p so that neither player has to shrink the picture.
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
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2560x1440x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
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

struct Result {
    double cpu = 0;     // the program's own
    double server = 0;  // the X server's during the run
    double wall = 0;
    long maxRssKb = 0;
    int status = -1;
};

Result runChild(const std::vector<std::string>& args, const std::string& display, pid_t server) {
    Result r;
    const double serverBefore = otherCpu(server);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    rusage use{};
    int status = 0;
    wait4(pid, &status, 0, &use);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.server = otherCpu(server) - serverBefore;
    r.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
            static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    r.maxRssKb = use.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The child that plays: our window, to the end, then out.
int play(int argc, char** argv, const std::string& path) {
    QApplication app(argc, argv);
    player::CFlashViewer::Options o;
    o.path = path;
    o.width = 1920;
    o.height = 1080;
    o.length = 0;
    o.title = "Lumora Player";
    int shown = 0;
    player::CFlashViewer* viewer = nullptr;
    player::CFlashViewer v(o, [&](int, int action, int p1, int, int) {
        if (action == 65 && p1 == player::StateCompleted) {
            if (viewer) shown = viewer->picturesShown();
            QTimer::singleShot(0, &app, &QApplication::quit);
        }
    });
    viewer = &v;
    v.load();
    if (!v.loaded()) return 2;
    const int rc = app.exec();
    std::fprintf(stderr, "player_bench: %d pictures shown\n", shown);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--play") return play(argc, argv, argv[2]);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;

    std::string display;
    const pid_t server = startServer(display);
    if (server <= 0 || display.empty()) {
        std::fprintf(stderr, "player_bench: Xvfb did not start\n");
        return 1;
    }
    char dir[] = "/tmp/player_bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string file = std::string(dir) + "/hd.flv";
    // As the engine records: Sorenson H.263 at 1080p, 15 fps, key frames every 6 s, MP3.
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=1920x1080:rate=15:duration=" +
                             std::to_string(seconds) + " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                             std::to_string(seconds) + " -ac 2 -g 90 -c:v flv1 -b:v 2000k -c:a libmp3lame -b:a 64k " +
                             file;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "player_bench: ffmpeg could not make the recording\n");
        kill(server, SIGTERM);
        return 1;
    }

    const Result ours = runChild({"/proc/self/exe", "--play", file, "-platform", "xcb"}, display, server);
    const Result ffplay = runChild({"ffplay", "-loglevel", "error", "-autoexit", file}, display, server);
    const Result nodisp = runChild({"ffplay", "-loglevel", "error", "-nodisp", "-autoexit", file}, display, server);

    std::printf("%-28s %8s %8s %8s %8s %10s %8s\n", "1080p15 FLV", "cpu_s", "xsrv_s", "total_s", "x_ffplay",
                "max_rss_MB", "wall_s");
    const double base = ffplay.cpu + ffplay.server;
    auto row = [&](const char* name, const Result& r) {
        const double total = r.cpu + r.server;
        std::printf("%-28s %8.2f %8.2f %8.2f %8.2f %10.1f %8.1f%s\n", name, r.cpu, r.server, total,
                    base > 0 ? total / base : 0.0, static_cast<double>(r.maxRssKb) / 1024, r.wall,
                    r.status == 0 ? "" : "  (failed)");
    };
    row("lumora player", ours);
    row("ffplay (display)", ffplay);
    row("ffplay -nodisp", nodisp);

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::remove(file.c_str());
    rmdir(dir);
    return ours.status == 0 ? 0 : 1;
}
