/*
 * Starts a program in a new session by double fork. The caller forks a middle process, which calls
 * setsid, forks the grandchild, sends the grandchild's pid over pidPipe and exits at once, so the
 * caller can reap it straight away. A second close-on-exec pipe, report, carries an errno from
 * setsid, the second fork or execve. A successful execve closes report's write end without
 * writing, so the caller reads end of file. All argv and environment strings are built before
 * fork, because the child side only makes async-signal-safe calls.
 */
#include "common/client/ProcessLaunch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace launch {

namespace {

// Builds a null-terminated char* array that points into the buffers of items. items must outlive
// the result and must not be resized.
std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> p;
    p.reserve(items.size() + 1);
    for (auto& s : items) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void grandchild(int reportFd, const char* program, char* const* argv, char* const* envp,
                             const char* folder, const char* output, int maxFd) {
    // A blocked mask and ignored dispositions survive exec, so they are cleared here rather than
    // passed on to the program.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT})
        signal(sig, SIG_DFL);
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(nul, 2);
        // The extra descriptor is closed unless open already returned 0, 1 or 2. If /dev/null
        // cannot be opened, the inherited 0-2 stay.
        if (nul > 2) close(nul);
    }
    // Only stdout and stderr move to the output file; stdin stays on /dev/null.
    if (output && *output) {
        // Never through a link someone put there.
        int out = open(output, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
            if (out > 2) close(out);
        }
    }
    // Whatever the starter had open stays with the starter.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // This fallback runs when close_range fails. Both paths mark descriptors close-on-exec
        // instead of closing them, so reportFd stays usable until execve and can still carry an
        // errno.
        for (int fd = 3; fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // If the working folder cannot be entered, the program falls back to /. If even that fails, it
    // starts in the inherited folder.
    if (chdir(folder) != 0 && chdir("/") != 0) {
        // Nothing sensible is left to try; exec anyway.
    }
    execve(program, argv, envp);
    int e = errno;
    ssize_t w = write(reportFd, &e, sizeof e);
    (void)w;
    // The caller learns about the failure from the pipe, not from this status. Nothing waits on
    // this process.
    _exit(127);
}

}  // namespace

int startDetached(const Detached& what, pid_t* pidOut) {
    // execve does no PATH search, so an empty or relative program gives ENOENT before anything is
    // forked.
    if (what.program.empty() || what.program.front() != '/') return ENOENT;
    std::vector<std::string> argStore;
    argStore.push_back(what.program);
    argStore.insert(argStore.end(), what.args.begin(), what.args.end());
    std::vector<std::string> envStore;
    if (what.environment) envStore = *what.environment;
    auto argv = pointers(argStore);
    auto envv = pointers(envStore);
    // With no environment given, the caller's environ is passed as is. Otherwise envStore backs
    // every pointer.
    char* const* envp = what.environment ? envv.data() : environ;

    // Older kernels lack close_range; the fallback needs the bound beforehand.
    long openMax = sysconf(_SC_OPEN_MAX);
    // An unknown (-1) or huge limit becomes 65536; for example, a limit of 1048576 is cut to
    // 65536.
    const int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

    int report[2];  // the exec failure (errno), or nothing once exec succeeded
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    int pidPipe[2];  // the grandchild's pid, from the middle process
    if (pipe2(pidPipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        return e;
    }

    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        for (int fd : {report[0], report[1], pidPipe[0], pidPipe[1]}) close(fd);
        return e;
    }
    if (child == 0) {
        close(report[0]);
        close(pidPipe[0]);
        // The grandchild forked after setsid is in the new session but is not its leader.
        if (setsid() < 0) {
            int e = errno;
            ssize_t w = write(report[1], &e, sizeof e);
            (void)w;
            _exit(126);
        }
        pid_t grand = fork();
        if (grand < 0) {
            int e = errno;
            ssize_t w = write(report[1], &e, sizeof e);
            (void)w;
            _exit(126);
        }
        if (grand > 0) {
            // Reporting the pid and exiting at once lets the waitpid below return promptly and
            // leaves the grandchild without a waiting parent.
            ssize_t w = write(pidPipe[1], &grand, sizeof grand);
            (void)w;
            _exit(0);
        }
        close(pidPipe[1]);
        grandchild(report[1], argv[0], argv.data(), envp, what.workingFolder.c_str(),
                   what.outputFile.c_str(), maxFd);
    }
    // The parent must close its write ends, or the reads below would never see end of file.
    close(report[1]);
    close(pidPipe[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t grand = 0;
    ssize_t n;
    do {
        // A short or failed read leaves grand at 0, which later counts as ECHILD.
        n = read(pidPipe[0], &grand, sizeof grand);
    } while (n < 0 && errno == EINTR);
    close(pidPipe[0]);
    int err = 0;
    do {
        // This read blocks until the grandchild either writes an errno or closes the pipe by exec
        // or exit.
        n = read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // The report pipe closes on a successful exec without a word.
    if (n == static_cast<ssize_t>(sizeof err)) return err ? err : ECHILD;
    if (n != 0) return EIO;
    // End of file with no pid means the middle process ended before reporting.
    if (grand <= 0) return ECHILD;
    if (pidOut) *pidOut = grand;
    return 0;
}

}  // namespace launch
