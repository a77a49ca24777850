/*
 * Shared helpers for lumora's verbs: option matching, usage errors, connecting to the engine with
 * a printed reason on failure, picking and checking an output file, and stopping on signals.
 * chooseOutput builds on the others: it takes the asked name or defaultRecordingName, refuses it
 * if outputTaken, then probes the folder with folderWritable, so a taken name is reported before
 * any file is created. StopSignals and onStopSignal share the file-scope gStop: the constructor
 * points it at the caller's event and the destructor clears it.
 */
#include "tools/CommandSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/client/CDoorConnection.h"
#include "common/config/CConfig.h"
#include "platform/Event.h"

namespace cli {

namespace {

// Null outside a StopSignals lifetime, so a signal that arrives then sets nothing.
platform::Event* gStop = nullptr;

extern "C" void onStopSignal(int) {
    if (gStop) gStop->set();
}

}  // namespace

// Example: {"--fps","12"} at i=0 gives value "12" and leaves i at 1; "--fps=12" gives "12" with i
// unchanged.
OptionMatch matchOption(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
                        std::string& value) {
    const std::string& a = args[i];
    if (a == name) {
        // The option is the last argument: i stays put and value is untouched.
        if (i + 1 >= args.size()) return OptionMatch::Missing;
        value = args[++i];
        return OptionMatch::Value;
    }
    // The character right after the name must be '=', so "-ox" is not "-o"; "-o=" matches with an
    // empty value, which callers must reject themselves.
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
        value = a.substr(name.size() + 1);
        return OptionMatch::Value;
    }
    return OptionMatch::No;
}

int usageError(const std::string& text, const char* help) {
    std::fprintf(stderr, "lumora: %s\n%s", text.c_str(), help);
    return kExitUsage;
}

std::string unreachableText(const CEngineClient& c) {
    return "cannot reach the engine (" + hresultText(c.lastResult()) + "). " + c.adviceText();
}

bool connectReceiver(CEngineClient& client, const char* busyText) {
    if (client.connect()) return true;
    // The advise limit means another client already holds the event slot.
    if (client.lastResult() == door::hr::CONNECT_E_ADVISELIMIT_)
        std::fprintf(stderr, "lumora: %s\n", busyText);
    else
        std::fprintf(stderr, "lumora: %s\n", unreachableText(client).c_str());
    return false;
}

std::string defaultRecordingName(const CConfig& cfg, const std::string& extension) {
    char stamp[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The stamp is 22 characters, well inside the 64-byte buffer.
    std::strftime(stamp, sizeof stamp, "Lumora-%Y%m%d-%H%M%S", &tm);
    const std::string folder = cfg.lumfolder.empty() ? std::string(".") : cfg.lumfolder;
    return (std::filesystem::path(folder) / (std::string(stamp) + extension)).string();
}

bool outputTaken(const std::string& output) {
    std::error_code ec;
    // symlink_status counts a dangling link as taken; if the status cannot be read, the name is
    // treated as free.
    if (!std::filesystem::exists(std::filesystem::symlink_status(output, ec))) return false;
    std::fprintf(stderr, "lumora: %s already exists; choose another name with -o\n", output.c_str());
    return true;
}

bool folderWritable(const std::string& path, std::string& why) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare file name has no parent, so the current folder is probed.
    if (folder.empty()) folder = ".";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        why = "the folder " + folder.string() + " does not exist";
        return false;
    }
    // The process id keeps probes from concurrent runs apart, and O_EXCL never opens or truncates
    // an existing file; any open failure is reported with errno's text.
    const std::string probe = (folder / (".lumora-probe-" + std::to_string(::getpid()))).string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot write in " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

void reportClosed(const CDoorConnection& conn) {
    std::fprintf(stderr, "lumora: the engine closed the connection (%s)\n", conn.closeReason().c_str());
}

// A deadline already passed gives 0 rather than a negative wait.
int msUntil(std::chrono::steady_clock::time_point until) {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
               .count()));
}

// sa_flags stays zero, so there is no SA_RESTART and blocking calls interrupted by these signals
// return with EINTR.
StopSignals::StopSignals(platform::Event& stop) {
    gStop = &stop;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// Restores the default dispositions, not whatever was installed before the constructor ran.
StopSignals::~StopSignals() {
    gStop = nullptr;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}

// An empty result means refusal; the reason has already been printed.
std::string chooseOutput(const std::string& asked, const CConfig& cfg, const std::string& extension,
                         const char* what) {
    const std::string output = asked.empty() ? defaultRecordingName(cfg, extension) : asked;
    if (outputTaken(output)) return {};
    std::string why;
    if (!folderWritable(output, why)) {
        std::fprintf(stderr, "lumora: cannot save %s there: %s\n", what, why.c_str());
        return {};
    }
    return output;
}

}  // namespace cli
