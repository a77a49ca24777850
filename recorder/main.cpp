// dorvin: the Lumora recorder. Lives behind a tray icon and the Control Pad and
// drives the recording engine (started through the controller when needed).
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/Version.h"
#include "common/config/CConfig.h"
#include "common/folders/CSpecialFolders.h"
#include "common/folders/WorkPaths.h"
#include "common/lang/CLanguageRes.h"
#include "common/log/CLogger.h"
#include "common/log/Log.h"
#include "recorder/CMainFrame.h"
#include "platform/DamageMirror.h"
#include "recorder/SingleInstance.h"

namespace {

constexpr const char* kHelp =
    "Usage: dorvin [FILE]\n"
    "       dorvin -i | -u\n"
    "\n"
    "The Lumora recorder. It starts behind an icon in the desktop's tray and shows\n"
    "the Control Pad: click Record (or the tray icon) to record the screen with\n"
    "sound after a short countdown; pause, resume, stop, then play, save or\n"
    "discard the recording. A right click on the tray icon opens the menu.\n"
    "Hot keys while recording: F10 pause/resume, F9 zoom (set in the options).\n"
    "\n"
    "  FILE        play this recording (a running recorder is asked to play it)\n"
    "  -i, -I      switch the damage-tracking capture (\"mirror\") on, choose it, exit\n"
    "  -u, -U      switch the damage-tracking capture off and exit\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "\n"
    "Only one recorder runs per user; a second start hands its FILE to the first.\n"
    "Settings: ~/.local/share/Kivex/Kivex.xml; log: the day's file beside it.\n";

// The self-pipe: the handler only writes a byte, and the event loop watches the read end, because
// Qt must not be called inside a signal handler.
int gSignalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
    const char c = 1;
    // write() is async-signal-safe; if the non-blocking pipe is full, the byte is dropped, and the
    // bytes already queued still wake the loop.
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a socket whose peer has gone returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    // Help and version count only as the sole argument; next to a file name, they become part of
    // the command line.
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("dorvin %s\n", kVersionText);
        return 0;
    }
    // The whole line is one string: a file name with spaces needs no quoting here.
    const QString commandLine = args.join(' ');

    // Configuration and logging start before the -i and -u branches, so those actions can save
    // settings and write to the log.
    CConfig& config = CConfig::instance();
    config.setProgram(CConfig::Program::Recorder);
    config.load();
    CLogger::instance().start(workpaths::kivexFolder(config.baseFolder()), config.loglevel,
                              CLogger::Flavor::Recorder);

    if (commandLine == "-i" || commandLine == "-I") {
        // The "mirror" is the X server's damage tracking: switching it on is all there is to install.
        platform::DamageMirror::setInstalled(true);
        config.frameMode = "mirror";
        config.save();
        return 0;
    }
    if (commandLine == "-u" || commandLine == "-U") {
        platform::DamageMirror::setInstalled(false);
        return 0;
    }

    // This is checked before QApplication exists, so the user gets this message and exit code 1.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fputs("dorvin: no display (DISPLAY is not set); the recorder needs an X11 desktop.\n"
                   "To record without a desktop use: lumora record\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    app.setApplicationName("Lumora");
    // The recorder lives in the tray, so closing its last window must not end the loop; the
    // frame's finished signal does that.
    app.setQuitOnLastWindowClosed(false);

    SingleInstance instance;
    // Losing the claim means another recorder runs: this process only hands over its command line
    // and then returns 0, whether or not the handover worked.
    if (!instance.claim()) {
        // A command line under three characters counts as no file name; the same threshold picks
        // the messages after the handover.
        if (commandLine.size() < 3) {
            logLine(2, "Error no. 11 on CreateMutex");
            logLine(2, "Another instance of Lumora is already running");
        }
        if (SingleInstance::handOver(commandLine)) {
            logLine(5, "Retrieved Lumora window handle");
            if (commandLine.size() > 2)
                logLine(3, "Sending message to running Lumora instance to play file: \"" + commandLine.toStdString() +
                               "\"");
            else
                logLine(2, "No filename on command line");
        } else {
            logLine(2, "Unable to get handle to the running Lumora instance");
        }
        return 0;
    }

    const std::string dataDir = CSpecialFolders::instance().dataFolder();
    CLanguageRes texts(config.languagePref, dataDir);
    // A named Options: GCC 12 at -O3 takes the temporary's strings for uninitialised.
    const CEngineClient::Options engineOptions;
    CMainFrame frame({config, texts, engineOptions, dataDir});
    instance.onOpen = [&frame](const QString& line) { frame.openFromInstance(line); };
    instance.onFace = [&frame] { return frame.faceJson(); };
    QObject::connect(&frame, &CMainFrame::finished, &app, [&app](int) { app.exit(0); });

    // Signals end the recorder in order (a recording is stopped and kept).
    std::unique_ptr<QSocketNotifier> signalWatch;
    // Handlers are installed only when the pipe exists; otherwise the three signals keep their
    // default action.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        signalWatch = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalWatch.get(), &QSocketNotifier::activated, &frame, [&frame] {
            char buf[16];
            // Drains every queued byte, so a burst of signals leads to one exit request per
            // wake-up; the non-blocking end ends the loop when it is empty.
            while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
            }
            // The frame decides how to wind down; the loop ends only when the frame emits
            // finished.
            frame.requestExit();
        });
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        // sa_flags stays zero, so interrupted system calls are not restarted.
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
    }

    // The first instance hands its own command line to the frame; a later start's command line
    // arrives through onOpen.
    frame.create(commandLine);
    const int code = app.exec();
    logLine(5, "Exit from main. Code=" + std::to_string(code) + ".");
    return code;
}
