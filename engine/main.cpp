// ravelo: the Lumora engine program.
//
// Without arguments it serves its door ($XDG_RUNTIME_DIR/lumora/ravelo.sock) and
// starts working once a client has announced itself. The registration verbs write
// or remove the per-user systemd unit and exit. `ravelo --demo` shows the core at
// work without a client: it plays a short conversation through the queues and
// prints every engine message that comes back.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/EngineCodes.h"
#include "common/WorkerThread.h"
#include "common/Version.h"
#include "common/config/CConfig.h"
#include "common/log/CLogger.h"
#include "common/log/CLoggerThread.h"
#include "common/log/Log.h"
#include "common/queue/CinboundQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/core/CCommandProcessor.h"
#include "engine/core/CRaveloModule.h"
#include "engine/core/CServerShared.h"
#include "engine/core/CUserStats.h"
#include "engine/media/EngineJobs.h"
#include "engine/media/FlashVideoEncoder.h"
#include "engine/media/RecordingDeps.h"
#include "engine/media/RfbView.h"
#include "engine/net/NetJobs.h"
#include "platform/Text.h"

namespace {

void usage(std::FILE* to) {
    std::fprintf(to,
        "usage: ravelo [RegServer | UnregServer | RegServerPerUser | UnregServerPerUser | Service]\n"
        "       ravelo --demo | --version | --help\n"
        "  (no argument)       serve the engine's door until the client stops the engine\n"
        "  RegServer, RegServerPerUser, Service\n"
        "                      write the systemd user unit and the registration file, exit\n"
        "  UnregServer, UnregServerPerUser\n"
        "                      remove them, exit\n"
        "  --demo              start the engine core, talk to it through its queues, print what it says\n"
        "  --version           print the version text\n");
}

CRaveloModule* gModule = nullptr;

extern "C" void onTerminateSignal(int) {
    if (gModule) gModule->requestTerminate();
}

// The first update check's delay; tests shorten it (LUMORA_UPDATE_FIRST_CHECK_MS).
void firstUpdateCheckFromEnvironment(CCommandProcessor::Timing& timing) {
    const char* v = std::getenv("LUMORA_UPDATE_FIRST_CHECK_MS");
    if (!v || !*v) return;
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (*end == '\0' && ms > 0) timing.firstUpdateMs = ms;
}

int serve() {
    // The program is where the recording session and the jobs meet the core.
    EngineJobs mediaJobs;
    CRaveloModule::Options options;
    // The process's objects are named when the processor builds the session, after the
    // client announced its folder: the usage counters take their file from it.
    options.processorDeps.sessionFactory = [](CcmdQueue& encoderQueue, CcmdQueue& voiceOverQueue) {
        return std::unique_ptr<IRecordingSession>(
            std::make_unique<rfb::RfbView>(encoderQueue, voiceOverQueue, RecordingDeps::processWide()));
    };
    // The reader tells the client itself (message 33) when a file cannot be read.
    options.videoSize = [](const std::string& file, std::int32_t& length, std::int32_t& width,
                           std::int32_t& height) {
        VideoSizeInfo info;
        if (!FlashVideoEncoder::getVideoSize(file, false, info)) return false;
        length = info.length;
        width = info.width;
        height = info.height;
        return true;
    };
    net::NetJobs jobs(mediaJobs, {CConfig::instance(), CoutboundQueue::instance(), CServerShared::instance(),
                                  options.videoSize});
    options.processorDeps.jobs = &jobs;
    firstUpdateCheckFromEnvironment(options.processorDeps.timing);
    CRaveloModule module(options);
    gModule = &module;
    struct sigaction sa {};
    sa.sa_handler = onTerminateSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Writes to a vanished client fail with EPIPE; they must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const int rc = module.run();
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    gModule = nullptr;
    return rc;
}

void printMessage(const MessageRecord& m) {
    std::printf("  engine message: channel %d, code %d, P2 %d, P3 %d, P4 %d, flags %d", m.eType,
                m.code, m.p2, m.p3, m.p4, m.flags);
    if (!m.message.empty()) std::printf(", \"%s\"", platform::utf16ToUtf8(m.message).c_str());
    std::printf("\n");
}

// Prints engine messages until one with the wanted code arrives or time runs out.
bool awaitMessage(int code, int timeoutMs) {
    auto& out = CoutboundQueue::instance();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        out.event().wait(100);
        MessageRecord m;
        bool found = false;
        while (out.pop(m)) {
            printMessage(m);
            found = found || m.code == code;
        }
        if (found) return true;
    }
    return false;
}

void client(int command, int p1 = 0, int p2 = 0, int p3 = 0, int p4 = 0) {
    std::printf("client command %d (%d, %d, %d, %d)\n", command, p1, p2, p3, p4);
    CinboundQueue::instance().push({command, p1, p2, p3, p4, {}});
}

int demo() {
    auto& config = CConfig::instance();
    config.setProgram(CConfig::Program::Engine);
    config.load();
    const std::string logFolder = config.baseFolder() + "/Kivex";
    auto& logger = CLogger::instance();
    logger.start(logFolder, config.loglevel);
    logger.setHeader(CLogger::defaultHeader());
    CLoggerThread loggerThread;
    loggerThread.start();
    logLine(3, std::string("Lumora engine ") + kVersionText + " starting (demo)");

    std::printf("Lumora engine %s: core demo\n", kVersionText);
    std::printf("settings: %s\n", config.filePath().c_str());
    std::printf("Screen recording and the recorder UI are not built yet;\n"
                "this run shows the command processor answering a client through its queues.\n\n");

    CCommandProcessor processor;
    WorkerThread mainThread("Engine Main", [&] { processor.run(); });

    client(codes::cmd::SetRecordingSize, 480, 640);
    client(codes::cmd::SetCaptureRect, 0, 0, 640, 480);
    client(codes::cmd::StartRecording, 0);
    if (!awaitMessage(codes::msg::Status, 3000)) std::printf("  (no status message arrived)\n");
    std::printf("waiting for the idle heartbeat (message %d, every 5 s)...\n",
                codes::msg::Heartbeat);
    if (!awaitMessage(codes::msg::Heartbeat, 7000)) std::printf("  (no heartbeat arrived)\n");
    client(codes::cmd::Exit);
    mainThread.tryJoin(-1);
    CUserStats::instance().save();

    loggerThread.stop();
    std::printf("\nengine stopped; log file: %s\n", logger.currentFile().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Pictures are megabytes each and come and go with every recording. glibc
    // raises its mmap threshold to the largest block freed, after which such
    // blocks stay in the heap when freed: an engine that has recorded keeps tens
    // of megabytes it no longer uses. A fixed threshold hands them back.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (argc == 1) {
        try {
            return serve();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ravelo: %s\n", e.what());
            return 1;
        }
    }
    int verbExit = 0;
    if (argc == 2 && CRaveloModule::runVerb(argv[1], verbExit)) return verbExit;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", kVersionText);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--demo") == 0) {
        try {
            return demo();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ravelo: %s\n", e.what());
            return 1;
        }
    }
    const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    usage(help ? stdout : stderr);
    return help ? 0 : 2;
}
