#pragma once
// A private user session for in-process recorder tests: its own runtime folder
// and home (so its own engine and controller doors), this process as the
// subreaper of the engines it has started, and every one of them gone afterwards.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QAbstractButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>
#include <thread>

namespace recorder_tests {

class Session {
public:
    Session() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const std::string root = dir_.path().toStdString();
        std::filesystem::create_directories(root + "/runtime");
        std::filesystem::create_directories(root + "/home");
        std::filesystem::permissions(root + "/runtime", std::filesystem::perms::owner_all);
        oldRuntime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
        oldHome_ = getenv("HOME") ? getenv("HOME") : "";
        ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
        ::setenv("HOME", (root + "/home").c_str(), 1);
    }
    ~Session() {
        // An engine the recorder did not stop (a failed test) is our child now:
        // give it a moment to end by itself, then end it, and reap it either way.
        for (int i = 0; i < 50 && !children().empty(); ++i) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (pid_t p : children()) ::kill(p, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
        ::setenv("HOME", oldHome_.c_str(), 1);
    }
    std::string root() const { return dir_.path().toStdString(); }
    std::string base() const { return root() + "/home/.local/share"; }

    // Our living children (zombies are reaped, not listed).
    static std::vector<pid_t> children() {
        std::vector<pid_t> out;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(e.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 4 > stat.size()) continue;
            char state = stat[close + 2];
            const pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
            if (ppid == ::getpid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return out;
    }

private:
    QTemporaryDir dir_;
    std::string oldRuntime_, oldHome_;
};

// Answers the next modal message box by pressing the button with this object
// name; the box's text is kept for the test to check.
class ModalAnswer : public QObject {
public:
    explicit ModalAnswer(QString button) : button_(std::move(button)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            text_ = box->text();
            name_ = box->objectName();
            if (auto* b = box->findChild<QAbstractButton*>(button_)) b->click();
            else box->reject();
            timer_.stop();
        });
        timer_.start(50);
    }
    QString text() const { return text_; }
    QString boxName() const { return name_; }
    bool answered() const { return !name_.isEmpty(); }

private:
    QString button_, text_, name_;
    QTimer timer_;
};

}  // namespace recorder_tests
