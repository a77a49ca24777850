#include "cleanup/CCleanupTool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/client/UnixSocket.h"
#include "common/log/Log.h"
#include "platform/Folders.h"

namespace fs = std::filesystem;

CCleanupTool::CCleanupTool(Deps deps) : deps_(std::move(deps)) {}

CCleanupTool::~CCleanupTool() {
    for (int fd : heldLocks_) ::close(fd);
}

int CCleanupTool::run() {
    try {
        return check();
    } catch (const std::exception& e) {
        logLine(2, std::string("Zemtra - ") + e.what());
    } catch (...) {
        logLine(2, "Zemtra - unknown exception");
    }
    return kExitDone;
}

int CCleanupTool::check() {
    if (deps_.stopController) {
        try {
            deps_.stopController();
        } catch (...) {
            // The controller ends by itself shortly anyway.
        }
    }
    std::vector<std::string> busy;
    for (const auto& f : deps_.folders)
        if (lockHeld(f)) busy.push_back(f);
    if (busy.empty()) return kExitDone;

    bool cancelled = false;
    for (;;) {
        bool answered = false;
        for (const auto& f : busy) answered = answered || recorderAnswers(f);
        if (!answered) break;
        const auto answer =
            deps_.prompt ? deps_.prompt->ask(deps_.text, deps_.caption) : IClosePrompt::Answer::NoOneToAsk;
        if (answer == IClosePrompt::Answer::Cancel) {
            cancelled = true;
            break;
        }
        if (answer == IClosePrompt::Answer::NoOneToAsk) {
            // Nobody to ask (no desktop, no terminal): the removal goes on.
            logLine(2, "Zemtra - a recorder is running and nobody can be asked to close it");
            break;
        }
    }
    if (cancelled) return kExitCancelled;
    // Time for a closing recorder to end; over as soon as every lock is free.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deps_.closeWaitMs);
    for (;;) {
        std::vector<std::string> still;
        for (const auto& f : busy)
            if (lockHeld(f)) still.push_back(f);
        busy.swap(still);
        if (busy.empty() || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return kExitDone;
}

bool CCleanupTool::lockHeld(const std::string& folder) {
    const std::string path = folder + "/" + kLockName;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // No lock file: no recorder ever ran there. No rights: another user's.
        return errno == EACCES || errno == EPERM;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return true;
    }
    // Kept until the tool ends: a recorder started meanwhile sees another instance.
    heldLocks_.push_back(fd);
    return false;
}

bool CCleanupTool::recorderAnswers(const std::string& folder, int timeoutMs) {
    unixsock::Socket s;
    if (unixsock::connectTo(folder + "/" + kProbeSocket, s) != 0) return false;
    const std::string request = "PROBE\n";
    if (unixsock::sendAll(s.fd(), reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), timeoutMs) !=
        0)
        return false;
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (reply.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;  // hung: treated as not answering
        pollfd p{s.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(s.fd(), buf, sizeof buf);
        if (n <= 0) return false;
        reply.append(buf, static_cast<size_t>(n));
        if (reply.size() > 1024) return false;
    }
    return reply.substr(0, reply.find('\n')) == "ME";
}

namespace {

// A user id spelled in decimal and nothing else (no sign, blank or leading zero).
bool parseUid(const std::string& text, unsigned& uid) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFEull) return false;
    uid = static_cast<unsigned>(v);
    return true;
}

}  // namespace

bool privateFolderOf(const std::string& path, unsigned uid) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

std::vector<std::string> recorderFolders(const std::string& tmp, const std::string& userRuntime) {
    std::vector<std::string> out;
    const std::string own = platform::runtimeDir();
    if (!own.empty()) out.push_back(own);
    if (::geteuid() != 0) return out;
    // Root (the package manager): other users' recorders keep their lock in their
    // runtime folder, or in /tmp when they have none.
    auto add = [&](const fs::path& p) {
        if (p.string() != own) out.push_back(p.string());
    };
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(userRuntime, ec)) {
        // The runtime folder the login manager made for a logged-in user.
        unsigned uid = 0;
        if (!parseUid(e.path().filename().string(), uid)) continue;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
        if (privateFolderOf((e.path() / "lumora").string(), uid)) add(e.path() / "lumora");
    }
    for (const auto& e : fs::directory_iterator(tmp, ec)) {
        const std::string name = e.path().filename().string();
        unsigned uid = 0;
        if (name.rfind("lumora-", 0) != 0 || !parseUid(name.substr(7), uid)) continue;
        if (privateFolderOf(e.path().string(), uid)) add(e.path());
    }
    return out;
}
