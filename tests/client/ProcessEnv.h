#pragma once
// A private user session for process-level tests: fresh XDG_RUNTIME_DIR and HOME,
// the test process as subreaper so that detached engines and controllers become
// its children, and every one of them killed and reaped afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/client/CDoorConnection.h"
#include "common/client/ControllerMethods.h"
#include "common/client/UnixSocket.h"
#include "idl/DoorProtocol.h"

namespace proctest {

inline const std::string kRavelo = RAVELO_PATH;
inline const std::string kHolvan = HOLVAN_PATH;
inline const std::string kLumora = LUMORA_PATH;

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    ::chmod(path.c_str(), mode);
}

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls pred every 50 ms until it holds or timeoutMs passed.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        sleepMs(50);
    }
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
    char state = '?';
    pid_t ppid = 0, pgrp = 0, session = 0;
};

inline std::optional<ProcStat> procStat(pid_t pid) {
    std::string s = readText("/proc/" + std::to_string(pid) + "/stat");
    auto close = s.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(s.substr(close + 2));
    ProcStat st;
    in >> st.state >> st.ppid >> st.pgrp >> st.session;
    return in ? std::optional(st) : std::nullopt;
}

inline std::string procName(pid_t pid) {
    std::string s = readText("/proc/" + std::to_string(pid) + "/comm");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Alive means running: a zombie has ended. Reaps our own exited children.
inline bool alive(pid_t pid) {
    int status;
    ::waitpid(pid, &status, WNOHANG);
    auto st = procStat(pid);
    return st && st->state != 'Z' && st->state != 'X';
}

// Our children by program name (detached programs land here as we are subreaper).
inline std::vector<pid_t> childrenNamed(const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(n));
        auto st = procStat(pid);
        if (!st || st->ppid != ::getpid() || st->state == 'Z') continue;
        if (name.empty() || procName(pid) == name) out.push_back(pid);
    }
    return out;
}

inline bool doorListening(const std::string& path) {
    unixsock::Socket s;
    return unixsock::connectTo(path, s) == 0;
}

struct RunResult {
    int exitCode = -1;  // -1: killed or not started
    std::string out, err;
};

// Runs a program to its end (killing it after timeoutMs) and collects its output.
inline RunResult run(const std::vector<std::string>& argv, int timeoutMs = 30000) {
    int outPipe[2], errPipe[2];
    RunResult r;
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return r;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool outOpen = true, errOpen = true, killed = false;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 200);
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            } else {
                (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!killed && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
}

// Starts a program as a direct child with stderr going to a file.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& errFile = "/dev/null") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) ::dup2(fd, 2);
        int nul = ::open("/dev/null", O_RDWR);
        if (nul >= 0) ::dup2(nul, 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Exit status of a direct child within timeoutMs, or nothing.
inline std::optional<int> waitExit(pid_t pid, int timeoutMs) {
    std::optional<int> code;
    waitUntil(
        [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeoutMs);
    return code;
}

// Processes of this user whose environment holds entry exactly ("NAME=value"):
// everything a session started, however detached, inherits its runtime folder.
inline std::vector<pid_t> processesWithEnv(const std::string& entry) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string n = e.path().filename().string();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(n));
        if (pid == ::getpid()) continue;
        // Unreadable for other users' processes: those are never ours.
        const std::string env = readText("/proc/" + n + "/environ");
        for (std::size_t at = 0; at < env.size();) {
            std::size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, entry) == 0) {
                out.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return out;
}

// Kills, at the latest when this test process ends in any way (a crash, a time-out's
// SIGKILL), every process that carries the session's runtime folder in its
// environment. A shell waits for the end of a pipe only this process holds.
class SessionReaper {
public:
    explicit SessionReaper(const std::string& entry) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string script =
            "cat >/dev/null; for p in /proc/[0-9]*; do "
            "grep -qsxzF \"$LUMORA_REAP\" \"$p/environ\" && kill -9 \"${p#/proc/}\"; done; exit 0";
        // Built before the fork: the child only duplicates a descriptor and executes.
        const std::string reap = "LUMORA_REAP=" + entry;
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", reap.c_str(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[0], 0);
            ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            ::_exit(127);
        }
        ::close(fds[0]);
        writeEnd_ = fds[1];
    }
    ~SessionReaper() { finish(); }
    SessionReaper(const SessionReaper&) = delete;
    SessionReaper& operator=(const SessionReaper&) = delete;

    // Lets the shell do its round now and waits for it.
    void finish() {
        if (writeEnd_ >= 0) ::close(writeEnd_);
        writeEnd_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int writeEnd_ = -1;
};

class Session : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override {
        char tmpl[] = "/tmp/lumora-client-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        runDir = root + "/run";
        home = root + "/home";
        std::filesystem::create_directories(runDir);
        std::filesystem::create_directories(home);
        ::chmod(runDir.c_str(), 0700);
        for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const char* v = ::getenv(name);
            saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        ::setenv("XDG_RUNTIME_DIR", runDir.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        doorFolder = runDir + "/lumora";
        engineDoor = doorFolder + "/ravelo.sock";
        controllerDoor = doorFolder + "/holvan.sock";
        dataFolder = home + "/.local/share";
        reaper_ = std::make_unique<SessionReaper>("XDG_RUNTIME_DIR=" + runDir);
    }

    void TearDown() override {
        // Kill everything we started, directly or through the controller; what
        // their ends orphan comes to us too, so go round until nothing is left.
        // The reaper goes last: it finds what escaped us (a program that left our
        // care before we were its subreaper, or one that detached twice).
        const pid_t reaper = reaper_ ? reaper_->pid() : -1;
        for (int round = 0; round < 20; ++round) {
            auto kids = childrenNamed("");
            std::erase(kids, reaper);
            if (kids.empty()) break;
            for (pid_t p : kids) ::kill(p, SIGKILL);
            for (pid_t p : kids) ::waitpid(p, nullptr, 0);
        }
        if (reaper_) {
            reaper_->finish();
            reaper_.reset();
        }
        if (!runDir.empty()) {
            // SIGKILL takes effect a moment later.
            const std::string entry = "XDG_RUNTIME_DIR=" + runDir;
            EXPECT_TRUE(waitUntil([&] { return processesWithEnv(entry).empty(); }, 5000))
                << "processes of the session outlived it";
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // The controller gives the engine only the session's variables, so the engine's
        // ThreadSanitizer reports land in what it says on standard error, not in the
        // test run's report folder.
        if (!doorFolder.empty()) {
            const std::string said = readText(doorFolder + "/ravelo.out");
            EXPECT_EQ(said.find("ThreadSanitizer"), std::string::npos) << said;
        }
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // The engine's log text (all days).
    std::string engineLog() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dataFolder + "/Kivex", ec))
            if (e.path().extension() == ".log") all += readText(e.path().string());
        return all;
    }

    bool logHas(const std::string& text, int timeoutMs) const {
        return waitUntil([&] { return engineLog().find(text) != std::string::npos; }, timeoutMs);
    }

    // The running engine's process, told by its door.
    pid_t enginePid() const {
        int err = 0;
        auto c = CDoorConnection::open(engineDoor, err);
        return c ? c->peer().pid : 0;
    }

    controller::KickStartArgs sessionArgs() const {
        return controller::sessionEnvironment(0);
    }

    std::string root, runDir, home, doorFolder, engineDoor, controllerDoor, dataFolder;
    std::map<std::string, std::optional<std::string>> saved;
    std::unique_ptr<SessionReaper> reaper_;
};

}  // namespace proctest
