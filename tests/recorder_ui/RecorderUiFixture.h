#pragma once
// The recorder as a person meets it: its own desktop (Xvfb, openbox, trayer),
// its own user session (HOME, runtime folder: its own engine and controller
// doors), the test run's PulseAudio, and the real dorvin, holvan and ravelo.
// Tests drive it with xdotool and read its face through its test hook.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/ProcessEnv.h"
#include "common/config/CConfig.h"
#include "media/AudioFixture.h"
#include "recorder_ui/Face.h"
#include "record/RecordFixture.h"
#include "recorder_ui/Desktop.h"  // last: Xlib's macros

namespace uitest {

inline const std::string kDorvin = DORVIN_PATH;

// GUI states and Control Pad faces the tests wait for.
namespace gui {
constexpr int Message = 1, Error = 2, Ready = 3, Captured = 4, Recording = 5, Paused = 8, Playing = 9;
}

// Generous waits: the sanitizer build on a shared two-core machine is slow, and
// a person would wait this long before calling the program broken.
constexpr int kStartMs = 90000;
constexpr int kStepMs = 30000;

// Milliseconds since local midnight of each log line containing text, in order.
inline std::vector<long long> logTimes(const std::string& log, const std::string& text) {
    std::vector<long long> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos) continue;
        // "L YYYY/MM/DD HH:MM:SS.mmm [thread] text"
        int h = 0, m = 0, s = 0, ms = 0;
        if (line.size() < 25 || std::sscanf(line.c_str() + 13, "%2d:%2d:%2d.%3d", &h, &m, &s, &ms) != 4) continue;
        out.push_back(((h * 60LL + m) * 60 + s) * 1000 + ms);
    }
    return out;
}

// Now, in the log's clock: milliseconds since local midnight.
inline long long localMsOfDay() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::localtime_r(&ts.tv_sec, &t);
    return ((t.tm_hour * 60LL + t.tm_min) * 60 + t.tm_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

class RecorderUiTest : public proctest::Session {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the test run's PulseAudio (scripts/test)";
        if (::access(kDorvin.c_str(), X_OK) != 0) GTEST_SKIP() << "dorvin is not built: " << kDorvin;
        proctest::Session::SetUp();
        for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"}) {
            const char* v = std::getenv(name);
            savedEnv_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        desktop_ = std::make_unique<Desktop>();
        ASSERT_TRUE(desktop_->ok()) << "the private desktop (Xvfb, openbox, trayer) did not come up";
        ::setenv("DISPLAY", desktop_->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No session bus: Qt then docks its icon through XEmbed in trayer.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        hookPath = doorFolder + "/dorvin.sock";
        videos = root + "/videos";
        std::filesystem::create_directories(videos);
        errFile = root + "/dorvin.stderr";

        cfg = std::make_unique<CConfig>(CConfig::Program::Recorder);
        cfg->setBaseFolder(dataFolder);
        cfg->load();
        cfg->frameMode = "gdi";
        cfg->mirrorPrompt = false;
        cfg->recordAudio = true;
        cfg->recordingDevice = std::to_string(std::max(0, audiotest::monitorIndex()));
        cfg->recordingDeviceName.clear();
        cfg->lumfolder = videos;
        cfg->runMode = "bar";
        cfg->recordMode = "bar";
        cfg->useQuickPicks = false;
        cfg->disableHotKeys = false;
        cfg->countdown = false;
        cfg->loglevel = "12345";
        // These tests measure stretched pictures; the letterbox default has its own test.
        cfg->preserveScaleRatio = false;
    }

    void TearDown() override {
        if (dorvinAlive()) {
            ::kill(dorvin_, SIGTERM);
            if (!proctest::waitExit(dorvin_, 20000)) ::kill(dorvin_, SIGKILL);
        }
        if (HasFailure()) {
            std::cerr << "--- dorvin's standard error (tail) ---\n" << tail(proctest::readText(errFile), 4000)
                      << "\n--- the day's log (tail) ---\n" << tail(engineLog(), 6000) << "\n";
        }
        // The desktop first: its X connection must close while the server still runs.
        desktop_.reset();
        proctest::Session::TearDown();  // ends the engine, the controller and dorvin for good
        for (const auto& [name, value] : savedEnv_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    static std::string tail(const std::string& s, std::size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

    // Writes the settings, starts dorvin and waits until its tray icon shows.
    void startDorvin(const std::vector<std::string>& args = {}, const std::string& cwd = {}) {
        ASSERT_TRUE(cfg->save());
        std::vector<std::string> argv{kDorvin};
        argv.insert(argv.end(), args.begin(), args.end());
        dorvin_ = spawnIn(argv, cwd.empty() ? root : cwd);
        ASSERT_GT(dorvin_, 0);
        Face f = waitFace([](const Face& x) { return x.trayShown(); }, kStartMs, "the tray icon to show");
        ASSERT_TRUE(f.trayShown());
        ASSERT_EQ(f.pid(), dorvin_) << "the hook answering is not the dorvin started here";
    }

    pid_t spawnIn(const std::vector<std::string>& argv, const std::string& cwd) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        return pid;
    }

    pid_t dorvinPid() const { return dorvin_; }
    // Running, without reaping it: its exit status stays for dorvinExit().
    bool dorvinAlive() const {
        if (dorvin_ <= 0) return false;
        auto st = proctest::procStat(dorvin_);
        return st && st->state != 'Z' && st->state != 'X';
    }
    // Its exit status once it ended by itself within timeoutMs.
    std::optional<int> dorvinExit(int timeoutMs) {
        auto code = proctest::waitExit(dorvin_, timeoutMs);
        if (code) dorvin_ = -1;
        return code;
    }

    Face face() {
        auto answer = hookRequest(hookPath, "FACE");
        if (!answer) return {};
        return Face(json::Value::parse(*answer), *answer);
    }

    // Polls the face until pred holds; on time-out reports what was seen last.
    Face waitFace(const std::function<bool(const Face&)>& pred, int timeoutMs, const std::string& what) {
        Face last;
        const bool ok = proctest::waitUntil(
            [&] {
                last = face();
                return last.ok() && pred(last);
            },
            timeoutMs);
        if (!ok) {
            ADD_FAILURE() << "timed out waiting for " << what << "; dorvin "
                          << (dorvinAlive() ? "is running" : "has ended") << "; last face: "
                          << (last.raw().empty() ? std::string("(no answer)") : last.raw());
        }
        return last;
    }

    Face waitState(int state, int timeoutMs = kStepMs) {
        return waitFace([state](const Face& f) { return f.state() == state; }, timeoutMs,
                        "GUI state " + std::to_string(state));
    }
    Face waitPadFace(int padFace, int timeoutMs = kStepMs) {
        return waitFace([padFace](const Face& f) { return f.padVisible() && f.padFace() == padFace; }, timeoutMs,
                        "the Control Pad's face " + std::to_string(padFace));
    }

    // The named window once the window manager has placed it (two polls agree).
    Face waitWindowPlaced(const std::string& name) {
        int lastX = -1, lastY = -1;
        return waitFace(
            [&](const Face& x) {
                const json::Value* w = x.window(name);
                if (!w) return false;
                const int wx = (*w)["x"].asInt(), wy = (*w)["y"].asInt();
                const bool still = wx == lastX && wy == lastY;
                lastX = wx;
                lastY = wy;
                return still;
            },
            kStepMs, "the window " + name);
    }

    // Clicks a Control Pad button once it is shown and enabled.
    void clickPad(const std::string& name) {
        Face f = waitFace(
            [&](const Face& x) {
                auto c = x.padControl(name);
                return x.padVisible() && c && c->enabled && c->w > 0;
            },
            kStepMs, "button " + name + " on the Control Pad");
        auto c = f.padControl(name);
        ASSERT_TRUE(c) << name << " is not on the Control Pad";
        ASSERT_TRUE(desktop_->click(c->centreX(), c->centreY()));
    }

    // Clicks a control of a top-level window (a dialog, the mini bar) once it is shown and enabled.
    void clickIn(const std::string& window, const std::string& control) {
        Face f = waitFace(
            [&](const Face& x) {
                auto c = x.windowControl(window, control);
                return c && c->enabled && c->w > 0;
            },
            kStepMs, control + " in " + window);
        auto c = f.windowControl(window, control);
        ASSERT_TRUE(c) << control << " is not in " << window;
        ASSERT_TRUE(desktop_->click(c->centreX(), c->centreY()));
    }

    // Types into a field of a window as a person does: click into it, select what is there, type.
    void typeIn(const std::string& window, const std::string& field, const std::string& text) {
        clickIn(window, field);
        ASSERT_TRUE(desktop_->key("ctrl+a"));
        ASSERT_TRUE(desktop_->type(text));
    }

    // A single left click on the tray icon (acts after the double-click time).
    void clickTray(int button = 1) {
        Face f = face();
        ASSERT_TRUE(f.trayShown()) << f.raw();
        auto t = f.trayControl();
        ASSERT_GT(t.w, 0) << "the tray icon has no geometry: " << f.raw();
        ASSERT_TRUE(desktop_->click(t.centreX(), t.centreY(), button));
    }
    void doubleClickTray() {
        auto t = face().trayControl();
        ASSERT_GT(t.w, 0);
        ASSERT_TRUE(desktop_->doubleClick(t.centreX(), t.centreY()));
    }

    // Right-clicks the tray icon and picks the menu item.
    void chooseFromTrayMenu(const std::string& item) {
        clickTray(3);
        Face f = waitFace(
            [&](const Face& x) {
                auto i = x.menuItem(item);
                return x.menuVisible() && i && i->w > 0;
            },
            kStepMs, "menu item " + item + " in the tray menu");
        auto i = f.menuItem(item);
        ASSERT_TRUE(i) << item << " is not in the tray menu";
        ASSERT_TRUE(i->enabled) << item << " is disabled";
        ASSERT_TRUE(desktop_->click(i->centreX(), i->centreY()));
        waitFace([](const Face& x) { return !x.menuVisible(); }, kStepMs, "the tray menu to close");
    }

    // Record from Ready through the Control Pad's Record button (no countdown).
    void recordFromPad() {
        clickPad("btn1054");
        Face f = waitState(gui::Recording);
        ASSERT_EQ(f.state(), gui::Recording);
    }

    // The engine's processes (the test is their subreaper).
    std::vector<pid_t> engines() const { return proctest::childrenNamed("ravelo"); }
    std::vector<pid_t> controllers() const { return proctest::childrenNamed("holvan"); }

    std::unique_ptr<CConfig> cfg;
    std::unique_ptr<Desktop> desktop_;
    std::string hookPath, videos, errFile;

private:
    pid_t dorvin_ = -1;
    std::map<std::string, std::optional<std::string>> savedEnv_;
};

}  // namespace uitest
