// Zemtra: the check in process against a stand-in recorder (its lock and probe socket,
// answering or hung), and the real program on a terminal with a real controller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ScreenLock.h"
#include "TempDir.h"
#include "cleanup/CCleanupTool.h"
#include "common/client/UnixSocket.h"
#include "platform/Folders.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What a running recorder shows Zemtra: its lock held, its socket answering "ME" to
// PROBE (or, hung, never answering).
class StandInRecorder {
public:
    StandInRecorder(const std::string& folder, bool hung) : hung_(hung) {
        lockFd_ = ::open((folder + "/" + CCleanupTool::kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(lockFd_, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(unixsock::listenAt(folder + "/" + CCleanupTool::kProbeSocket, listen_), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInRecorder() { quit(); }
    StandInRecorder(const StandInRecorder&) = delete;
    StandInRecorder& operator=(const StandInRecorder&) = delete;

    // The recorder ends: lock and socket go.
    void quit() {
        if (stop_.exchange(true)) return;
        thread_.join();
        listen_.reset();
        ::close(lockFd_);
    }

private:
    void serve() {
        std::vector<unixsock::Socket> clients;
        while (!stop_) {
            pollfd p{listen_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                int fd = ::accept(listen_.fd(), nullptr, nullptr);
                if (fd < 0) continue;
                unixsock::Socket s(fd);
                char buf[64];
                pollfd r{fd, POLLIN, 0};
                if (!hung_ && ::poll(&r, 1, 1000) == 1 && ::read(fd, buf, sizeof buf) > 0) {
                    const char reply[] = "ME\n";
                    unixsock::sendAll(fd, reinterpret_cast<const std::uint8_t*>(reply), 3, 1000);
                }
                clients.push_back(std::move(s));  // a hung recorder keeps the line open
            }
        }
    }

    bool hung_;
    int lockFd_ = -1;
    unixsock::Socket listen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers in turn, and runs a step when asked (the user closing the recorder).
class ScriptedPrompt : public IClosePrompt {
public:
    std::vector<Answer> answers;
    std::function<void()> onAsk;
    int asked = 0;
    std::string text, caption;
    Answer ask(const std::string& t, const std::string& c) override {
        text = t;
        caption = c;
        if (onAsk) onAsk();
        return answers.at(static_cast<size_t>(asked++));
    }
};

struct Case {
    const char* name;
    bool running;
    bool hung;
    std::vector<IClosePrompt::Answer> answers;
    bool closeOnOk;  // the user closes the recorder before pressing OK
    int exitCode;
    int asked;
};

}  // namespace

// The exit codes and when the user is asked, by situation.
TEST(Zemtra, ExitCodesAndQuestionsBySituation) {
    using A = IClosePrompt::Answer;
    const Case cases[] = {
        {"no recorder", false, false, {}, false, 0, 0},
        {"user cancels", true, false, {A::Cancel}, false, 1, 1},
        {"user closes it and presses OK", true, false, {A::Ok}, true, 0, 1},
        {"OK without closing, then Cancel", true, false, {A::Ok, A::Cancel}, false, 1, 2},
        {"hung recorder does not answer", true, true, {}, false, 0, 0},
        {"nobody to ask", true, false, {A::NoOneToAsk}, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::unique_ptr<StandInRecorder> recorder;
        if (c.running) recorder = std::make_unique<StandInRecorder>(dir.path(), c.hung);
        ScriptedPrompt prompt;
        prompt.answers = c.answers;
        if (c.closeOnOk) prompt.onAsk = [&] { recorder->quit(); };
        int stops = 0;
        CCleanupTool::Deps deps;
        deps.stopController = [&] { ++stops; };
        deps.folders = {dir.path()};
        deps.prompt = &prompt;
        deps.closeWaitMs = 1500;
        const auto began = Clock::now();
        EXPECT_EQ(CCleanupTool(deps).run(), c.exitCode);
        const auto took = Clock::now() - began;
        EXPECT_EQ(prompt.asked, c.asked);
        EXPECT_EQ(stops, 1);
        if (c.asked) {
            EXPECT_EQ(prompt.text, "You must close Lumora if it is running.");
            EXPECT_EQ(prompt.caption, "Lumora");
        }
        // A recorder that has gone ends the wait at once; Cancel does not wait.
        if (!c.running || c.closeOnOk || c.exitCode == 1) {
            EXPECT_LT(took, std::chrono::milliseconds(1400));
        }
        if (c.hung) {
            EXPECT_GE(took, std::chrono::milliseconds(1400));
        }
    }
}

// A failing controller stop or a broken prompt never changes the answer to 1.
TEST(Zemtra, FailuresEndWithZero) {
    TempDir dir;
    StandInRecorder recorder(dir.path(), false);
    struct Throwing : IClosePrompt {
        Answer ask(const std::string&, const std::string&) override { throw std::runtime_error("no screen"); }
    } prompt;
    CCleanupTool::Deps deps;
    deps.stopController = [] { throw std::runtime_error("no controller"); };
    deps.folders = {dir.path()};
    deps.prompt = &prompt;
    deps.closeWaitMs = 100;
    EXPECT_EQ(CCleanupTool(deps).run(), 0);
}

namespace {

struct TerminalRun {
    int exitCode = -1;
    std::string output;
};

// Runs zemtra on a fresh terminal with the given environment changes, typing
// `answer` once the question shows; `whenAsked` runs before the answer.
TerminalRun runOnTerminal(const std::string& runtime, const std::string& answer, const std::function<void()>& whenAsked) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::unsetenv("DISPLAY");  // no desktop: the terminal is asked
        ::execl(ZEMTRA_PATH, ZEMTRA_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    TerminalRun r;
    bool answered = false;
    const auto until = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
            char buf[256];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) r.output.append(buf, static_cast<size_t>(n));
        }
        if (!answered && r.output.find("(Cancel)") != std::string::npos) {
            answered = true;
            if (whenAsked) whenAsked();
            (void)!::write(master, answer.data(), answer.size());
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
    ::close(master);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

// The real program: on a terminal, with a recorder running, Cancel gives 1 and OK
// after closing it gives 0; with none it ends at once with 0 and stops a running
// controller.
TEST(Zemtra, TheProgramOnATerminal) {
    TempDir dir;
    const std::string runtime = dir.path() + "/runtime";
    fs::create_directories(runtime + "/lumora");
    fs::permissions(runtime, fs::perms::owner_all);
    fs::permissions(runtime + "/lumora", fs::perms::owner_all);
    {
        StandInRecorder recorder(runtime + "/lumora", false);
        TerminalRun r = runOnTerminal(runtime, "c\n", nullptr);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("You must close Lumora if it is running."), std::string::npos) << r.output;

        const auto began = Clock::now();
        r = runOnTerminal(runtime, "\n", [&] { recorder.quit(); });
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(9)) << "waited although the recorder had ended";
    }

    // None running, a controller up: it is stopped, and nobody is asked.
    const pid_t holvan = ::fork();
    if (holvan == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::execl(HOLVAN_PATH, HOLVAN_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto sock = runtime + "/lumora/holvan.sock";
    for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(sock));
    const auto began = Clock::now();
    TerminalRun r = runOnTerminal(runtime, "", nullptr);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("(Cancel)"), std::string::npos);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = ::waitpid(holvan, &status, WNOHANG) == holvan;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!ended) {
        ::kill(holvan, SIGKILL);
        ::waitpid(holvan, &status, 0);
    }
    EXPECT_TRUE(ended) << "the controller was not stopped";
}

namespace {

std::string shellOut(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Runs zemtra on the desktop, presses `key` in its message box once it shows
// (after `whenShown`), and gives its exit code (-1: no box or no end).
int answerMessageBox(const std::string& runtime, const char* key, const std::function<void()>& whenShown) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::unsetenv("QT_QPA_PLATFORM");
        ::execl(ZEMTRA_PATH, ZEMTRA_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string window = shellOut("timeout 60 xdotool search --sync --onlyvisible --name '^Lumora$' | head -1");
    int status = 0;
    if (window.empty()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    if (whenShown) whenShown();
    // The box may take keys only a moment after it shows: press again until it ends.
    for (int i = 0; i < 120; ++i) {
        const std::string shown = shellOut("xdotool search --onlyvisible --name '^Lumora$' | head -1");
        if (!shown.empty())
            shellOut("xdotool windowfocus --sync " + shown.substr(0, shown.find('\n')) + " key " + key + " 2>&1");
        for (int j = 0; j < 10; ++j) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

}  // namespace

// On a desktop the question is a message box "Lumora": Escape is Cancel (1); OK after
// the recorder has closed gives 0.
TEST(Zemtra, TheMessageBoxOnADesktop) {
    if (!std::getenv("DISPLAY") || shellOut("command -v xdotool").empty()) GTEST_SKIP() << "needs a desktop and xdotool";
    const int screen = testsupport::lockScreen();  // the keys must reach our box only
    TempDir dir;
    const std::string runtime = dir.path() + "/runtime";
    fs::create_directories(runtime + "/lumora");
    fs::permissions(runtime, fs::perms::owner_all);
    fs::permissions(runtime + "/lumora", fs::perms::owner_all);
    StandInRecorder recorder(runtime + "/lumora", false);
    EXPECT_EQ(answerMessageBox(runtime, "Escape", nullptr), 1);
    EXPECT_EQ(answerMessageBox(runtime, "Return", [&] { recorder.quit(); }), 0);
    if (screen >= 0) ::close(screen);
}

namespace {

struct Planted {
    const char* name;
    const char* path;  // under the stand-in roots "tmp" and "run"
    int owner;         // uid offset from the test's base uid, or -1 for root
    unsigned mode;
    bool trusted;
};

}  // namespace

// Run as root, only folders that can belong to the uid they name are looked at:
// anything a local user can plant in /tmp (a folder named for someone else, one
// others can write, a link) must not make the removal ask, or fail on Cancel.
TEST(Zemtra, OnlyFoldersOfTheUidTheyNameAreTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the package manager's run)";
    constexpr unsigned kBase = 60100;  // uids nobody on a test machine has
    const Planted cases[] = {
        {"fallback folder of its uid", "tmp/lumora-60101", 1, 0700, true},
        {"named for another uid", "tmp/lumora-60102", 3, 0700, false},
        {"root's folder named for a user", "tmp/lumora-60104", -1, 0700, false},
        {"open to others", "tmp/lumora-60105", 5, 0755, false},
        {"open to the group", "tmp/lumora-60106", 6, 0770, false},
        {"not a number", "tmp/lumora-x", 7, 0700, false},
        {"leading zero", "tmp/lumora-060108", 8, 0700, false},
        {"runtime folder of a logged-in user", "run/60109/lumora", 9, 0700, true},
        {"runtime folder open to others", "run/60110/lumora", 10, 0711, false},
        {"lumora folder of another user", "run/60111/lumora", 12, 0700, false},
    };
    TempDir dir;
    const std::string tmp = dir.path() + "/tmp", run = dir.path() + "/run";
    fs::create_directories(tmp);
    fs::create_directories(run);
    for (const Planted& c : cases) {
        const std::string p = dir.path() + "/" + c.path;
        fs::create_directories(p);
        const unsigned uid = c.owner < 0 ? 0 : kBase + static_cast<unsigned>(c.owner);
        ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << c.name;
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0) << c.name;
        if (std::string(c.path).rfind("run/", 0) == 0) {
            // The user's runtime folder itself belongs to the uid it names.
            const std::string top = fs::path(p).parent_path().string();
            const unsigned named = static_cast<unsigned>(std::stoul(fs::path(top).filename().string()));
            ASSERT_EQ(::chown(top.c_str(), named, named), 0);
            ASSERT_EQ(::chmod(top.c_str(), 0700), 0);
        }
    }
    // A link to a trusted folder and a runtime folder the login manager did not make.
    fs::create_directory_symlink(tmp + "/lumora-60101", tmp + "/lumora-60113");
    fs::create_directories(run + "/60114/lumora");
    ASSERT_EQ(::chown((run + "/60114/lumora").c_str(), 60114, 60114), 0);
    ASSERT_EQ(::chmod((run + "/60114/lumora").c_str(), 0700), 0);

    std::vector<std::string> found = recorderFolders(tmp, run);
    const std::string own = platform::runtimeDir();
    found.erase(std::remove(found.begin(), found.end(), own), found.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{run + "/60109/lumora", tmp + "/lumora-60101"}));

    // A planted recorder in a folder named for another user is not asked about.
    {
        StandInRecorder planted(tmp + "/lumora-60102", false);
        ScriptedPrompt prompt;
        prompt.answers = {IClosePrompt::Answer::Cancel};
        CCleanupTool::Deps deps;
        deps.folders = recorderFolders(tmp, run);
        deps.prompt = &prompt;
        deps.closeWaitMs = 100;
        EXPECT_EQ(CCleanupTool(deps).run(), 0);
        EXPECT_EQ(prompt.asked, 0);
    }
    // One in a trusted folder still is.
    StandInRecorder real(tmp + "/lumora-60101", false);
    ScriptedPrompt prompt;
    prompt.answers = {IClosePrompt::Answer::Cancel};
    CCleanupTool::Deps deps;
    deps.folders = recorderFolders(tmp, run);
    deps.prompt = &prompt;
    EXPECT_EQ(CCleanupTool(deps).run(), 1);
    EXPECT_EQ(prompt.asked, 1);
}
