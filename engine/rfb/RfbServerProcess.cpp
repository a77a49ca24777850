/*
 * Runs a local VNC server as a child process. Start makes a private temporary folder and has
 * kProgram write a password file there by answering its -storepasswd prompts on stdin. It then
 * launches the server on the loopback port with that file, logging into the folder, and polls
 * until the port answers, the child ends or time runs out. Stop ends the child with SIGTERM, then
 * SIGKILL, and removes the folder.
 */
#include "engine/rfb/RfbServerProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbHost.h"
#include "engine/rfb/RfbNetworkStream.h"

namespace rfb {

namespace {

using Clock = std::chrono::steady_clock;

// error is an errno value or the child's exit status, and goes with the reason into the logged and
// thrown text.
[[noreturn]] void launchFailed(int error, const std::string& why) {
    const std::string text = "x11vnc launch failed: error " + std::to_string(error) + " (" + why + ")";
    host::Log(5, text);
    throw RfbException(text);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void execChild(char* const* argv, int stdinFd, const char* logPath) {
    ::setsid();  // no controlling terminal: x11vnc reads nothing from the user's tty
    ::dup2(stdinFd, 0);
    // The log is appended to with mode 0600; when no file opens, the child keeps the parent's
    // stdout and stderr.
    const int out = logPath ? ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                            : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    // Nothing else of the engine (the door socket, the log file) goes along.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv);
    ::_exit(127);
}

// argv points into args, which the child gets a copy of through fork. Returns -1 with errno set
// when fork fails, which is why callers save errno right after.
pid_t spawn(const std::vector<std::string>& args, int stdinFd, const std::string& logPath) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* log = logPath.empty() ? nullptr : logPath.c_str();
    const pid_t pid = ::fork();
    if (pid == 0) execChild(argv.data(), stdinFd, log);
    return pid;
}

// True once the child has ended (and is reaped); status set then.
bool reaped(pid_t pid, int& status) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD: someone else reaped it (SIGCHLD ignored); it is gone all the same.
    return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

RfbServerProcess::~RfbServerProcess() {
    Stop();
    removeFolder();
}

// A non-blocking connect still in progress gets up to kConnectTimeoutMs to become writable, and
// only a zero SO_ERROR then counts as listening.
bool RfbServerProcess::IsListening(int port) {
    if (port <= 0 || port > 65535) return false;
    // Loopback only, and no retries: this is a look, not a connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::poll(&p, 1, RfbNetworkStream::kConnectTimeoutMs) == 1 &&
             ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    ::close(fd);
    return ok;
}

// The child's stdin is one end of the pair; closing the parent's copy of it, and the other end
// after sending, gives the child end of input after the three answers.
void RfbServerProcess::makePasswordFile(const std::string& password, const std::string& file) {
    // x11vnc asks for the password, asks again, then asks whether to write the file.
    int pipeFds[2];
    // A socket pair rather than a pipe: send() can refuse SIGPIPE per call.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) != 0)
        launchFailed(errno, "socketpair");
    const pid_t pid = spawn({kProgram, "-storepasswd", file}, pipeFds[0], {});
    const int spawnErr = errno;
    ::close(pipeFds[0]);
    if (pid < 0) {
        ::close(pipeFds[1]);
        launchFailed(spawnErr, "fork");
    }
    const std::string answers = password + "\n" + password + "\ny\n";
    // Far below the socket buffer, so it never blocks; a vanished child gives EPIPE.
    const ssize_t written = ::send(pipeFds[1], answers.data(), answers.size(), MSG_NOSIGNAL);
    (void)written;
    ::close(pipeFds[1]);

    int status = 0;
    // Polls every 20 ms up to kStorePasswdWaitMs; a child that outlasts it is killed and reaped
    // before the failure is thrown.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStorePasswdWaitMs);
    while (!reaped(pid, status)) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            launchFailed(ETIMEDOUT, "-storepasswd did not finish");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    struct stat st {};
    // Success needs a normal exit with code 0 and a non-empty file; the exit code, or -1 after a
    // signal, goes into the error.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::stat(file.c_str(), &st) != 0 || st.st_size == 0)
        launchFailed(WIFEXITED(status) ? WEXITSTATUS(status) : -1, "password file not written");
    ::chmod(file.c_str(), 0600);
}

void RfbServerProcess::Start(int port, const std::string& password, const std::string& display) {
    Stop();
    if (display.empty()) launchFailed(EINVAL, "no X display");
    // Each answer is one line, so a CR, LF or NUL would split or cut it; the three-character set
    // includes the NUL.
    if (password.empty() || password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        launchFailed(EINVAL, "the local VNC password is empty or holds a line break");

    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumora-vnc-XXXXXX";
    if (!::mkdtemp(tmpl.data())) launchFailed(errno, "private folder");  // mode 0700
    folder_ = tmpl;
    try {
        const std::string passwd = folder_ + "/passwd";
        makePasswordFile(password, passwd);

        int nullIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const std::vector<std::string> args = {kProgram, "-localhost", "-rfbport", std::to_string(port),
                                               "-rfbauth", passwd, "-display", display, "-shared",
                                               "-forever", "-norc", "-quiet", "-nopw"};
        pid_ = spawn(args, nullIn, folder_ + "/x11vnc.log");
        const int spawnErr = errno;
        if (nullIn >= 0) ::close(nullIn);
        if (pid_ < 0) launchFailed(spawnErr, "fork");

        // Each round checks whether the child has ended, whether the port answers, and whether
        // kStartWaitMs has passed, in which case Stop kills the child and removes the folder.
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartWaitMs);
        for (;;) {
            int status = 0;
            if (reaped(pid_, status)) {
                pid_ = -1;
                launchFailed(WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD,
                             "the server ended at start-up");
            }
            if (IsListening(port)) break;
            if (Clock::now() > deadline) {
                Stop();
                launchFailed(ETIMEDOUT, "port " + std::to_string(port) + " did not answer");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kStartPollMs));
        }
    } catch (...) {
        // The folder is removed only when no server process remains.
        if (pid_ < 0) removeFolder();
        throw;
    }
}

void RfbServerProcess::Stop() {
    // Does nothing when no child is running, so Start and the destructor can call it at any time.
    if (pid_ <= 0) return;
    host::Log(5, "Stopping VNC Server");
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // Up to kStopPolls checks kStopPollMs apart for the child to end after SIGTERM, then SIGKILL
    // and a blocking wait.
    for (int i = 0; i < kStopPolls && !(gone = reaped(pid_, status)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    host::Log(5, "VNC Server Stopped");
    removeFolder();
}

void RfbServerProcess::removeFolder() {
    if (folder_.empty()) return;
    std::error_code ec;
    // The error_code form reports failures instead of throwing, and they are ignored; clearing
    // folder_ makes a second call do nothing.
    std::filesystem::remove_all(folder_, ec);
    folder_.clear();
}

}  // namespace rfb
