/*
 * Starts the binary at RAVELO_PATH as a child process, with HOME and XDG_RUNTIME_DIR pointing at
 * new folders under a test's temporary root and every other inherited XDG_ variable dropped. Tests
 * then wait for its socket file to appear, poll for its exit code and read the log files it writes
 * under the data folder. The destructor kills and reaps the child unless waitExit has already seen
 * it end.
 */
#pragma once
// A real ravelo process with a private home and runtime folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

extern char** environ;

class EngineProcess {
public:
    explicit EngineProcess(const TempDir& root, std::vector<std::string> args = {})
        : home_(root.file("home")), runtime_(root.file("runtime")), data_(root.file("data")) {
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(data_);
        ::mkdir(runtime_.c_str(), 0700);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            // rfind with position 0 is a prefix test. Every HOME= and XDG_ entry is removed, so
            // the child sees only the private values added below.
            if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("HOME=" + home_);
        env.push_back("XDG_RUNTIME_DIR=" + runtime_);
        std::vector<std::string> argv{RAVELO_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // If fork fails, pid_ is negative and the destructor does nothing.
        pid_ = ::fork();
        if (pid_ == 0) {
            // The pointers are taken in the child after argv and env are final, so no reallocation
            // can move the strings under them. If execve fails, _exit(127) ends the child without
            // running the parent's destructors or atexit handlers.
            std::vector<char*> a, e;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            for (auto& s : env) e.push_back(s.data());
            e.push_back(nullptr);
            ::execve(RAVELO_PATH, a.data(), e.data());
            ::_exit(127);
        }
    }
    ~EngineProcess() {
        // SIGKILL allows no cleanup; waitpid then reaps the child, so no zombie remains.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    std::string socketPath() const { return runtime_ + "/lumora/ravelo.sock"; }
    const std::string& home() const { return home_; }
    const std::string& dataFolder() const { return data_; }
    pid_t pid() const { return pid_; }

    bool waitForDoor(int timeoutMs = 10000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Only proves the path exists, not that the server is accepting yet.
        while (!std::filesystem::exists(socketPath())) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The exit code, or -1 when the process is still running after timeoutMs.
    int waitExit(int timeoutMs) {
        if (exited_) return code_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                // A child ended by a signal reports 128 plus the signal number; for example,
                // SIGKILL (9) gives 137.
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_;
            }
            // On time-out the child stays unreaped, so a later call or the destructor can still
            // collect it.
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The day's log the engine writes under the client's folder.
    std::string log() const {
        std::error_code ec;
        std::string all;
        // With an error_code, a missing folder yields an empty range and so an empty string
        // instead of throwing.
        for (auto& e : std::filesystem::directory_iterator(data_ + "/Kivex", ec)) {
            // Every file with the prefix is read and joined in directory order, which is
            // unspecified.
            if (e.path().filename().string().rfind("Lumora-", 0) != 0) continue;
            std::ifstream in(e.path(), std::ios::binary);
            all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    bool logHas(const std::string& part, int timeoutMs = 5000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Rereads the whole log every 20 ms until the part appears or time runs out.
        while (log().find(part) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::string home_, runtime_, data_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};
