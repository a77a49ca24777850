#pragma once
// An X server of the test's own. Tests that watch every key and button, draw on
// the whole screen or take an extension away must not share one with tests that
// run beside them (ctest runs test cases in parallel).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

class PrivateXServer {
public:
    // extra: more server arguments, e.g. "-extension DAMAGE" to take one away.
    explicit PrivateXServer(std::vector<std::string> extra = {}, std::string screen = "1920x1080x24") {
        int fds[2];
        if (::pipe(fds) != 0) return;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         screen, "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            // The server goes with the test program, also when that one crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return;
        }
        // The server writes its display number once it accepts clients.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~PrivateXServer() { stop(); }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

    // Ends the server, as a crash or a logout would; SIGKILL leaves it no time
    // to say goodbye to its clients.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (signal == SIGKILL && display_.size() > 1) {
            // What a killed server cannot take away itself.
            ::unlink(("/tmp/.X11-unix/X" + display_.substr(1)).c_str());
            ::unlink(("/tmp/.X" + display_.substr(1) + "-lock").c_str());
        }
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};
