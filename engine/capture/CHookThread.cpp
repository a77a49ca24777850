#include "engine/capture/CHookThread.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <stdexcept>

#include "common/EngineCodes.h"
#include "common/config/CConfig.h"
#include "common/log/Log.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/capture/KeyOverlay.h"
#include "engine/core/CServerShared.h"

namespace {

int modifierBit(int virtualKey) {
    switch (virtualKey) {
    case platform::vk::LShift: case platform::vk::RShift: return codes::mod::Shift;
    case platform::vk::LControl: case platform::vk::RControl: return codes::mod::Ctrl;
    case platform::vk::LMenu: case platform::vk::RMenu: return codes::mod::Alt;
    default: return 0;
    }
}

// Windows calls these releases system keys and sends no typing notice for them:
// F10, and any key let go while Alt (without Ctrl) is held, Alt itself included.
bool isSystemKey(int virtualKey, int modifiers) {
    if (virtualKey == platform::vk::F10) return true;
    return (modifiers & codes::mod::Alt) && !(modifiers & codes::mod::Ctrl);
}

}  // namespace

// ---------------------------------------------------------------- keyboard

keyboard::keyboard(platform::InputMonitor& monitor, const HookTargets& targets)
    : monitor_(monitor), targets_(targets) {}

keyboard::~keyboard() { Uninstall(); }

bool keyboard::Install(CcmdQueue* hotKeyQueue, const CConfig& config) {
    queue_ = hotKeyQueue;
    monitor_.watchKeys(true);
    count_ = kHotKeys;
    hotKeys_[0] = config.annotationKey;
    hotKeys_[1] = config.pauseKey;
    hotKeys_[2] = config.zoomKey;
    hotKeys_[3] = config.zoomLockKey;
    modifiers_ = 0;
    hooked_ = true;
    return true;
}

int keyboard::Uninstall() {
    if (!hooked_.exchange(false)) return 0;
    monitor_.watchKeys(false);
    return 1;
}

void keyboard::OnKey(const platform::KeyEvent& event) {
    // An input event is never lost to a failure here; at worst a notice is.
    try {
        const int key = event.virtualKey;
        if (event.pressed) {
            if (key == platform::vk::Escape)
                targets_.outbound.post(codes::chan::Main, codes::msg::EndAnnotating);
            modifiers_ = static_cast<std::uint8_t>(modifiers_ | modifierBit(key));
            return;
        }
        if (!isSystemKey(key, modifiers_)) {
            // Looked up now: the encoder queue of this very moment, or none.
            if (CcmdQueue* encoder = targets_.shared.encoderQueue())
                encoder->push(codes::origin::Hooks, codes::icmd::KeyReleased, 0, 0);
        }
        matchHotKey(key);
        // After the match, so that a modifier hot key matches with its own bit set.
        modifiers_ = static_cast<std::uint8_t>(modifiers_ & ~modifierBit(key));
    } catch (const std::exception& e) {
        logLine(2, std::string("keyboard::OnKey - ") + e.what());
    }
}

void keyboard::matchHotKey(int virtualKey) {
    // A key with no virtual-key code must not match a hot key that is unset (0).
    if (virtualKey == 0 || !queue_) return;
    for (int i = count_ - 1; i >= 0; --i) {
        const int entry = hotKeys_[i];
        if ((entry & 0xFF) == virtualKey && ((entry >> 8) & 0xFF) == modifiers_) {
            queue_->push(codes::origin::Hooks, codes::icmd::HotKey, virtualKey, modifiers_);
            return;
        }
    }
}

// ---------------------------------------------------------------- mouse

mouse::mouse(platform::InputMonitor& monitor) : monitor_(monitor) {}

mouse::~mouse() { Uninstall(); }

bool mouse::Install(CcmdQueue* buttonQueue) {
    Uninstall();
    queue_ = buttonQueue;
    monitor_.watchButtons(true);
    hooked_ = true;
    return true;
}

int mouse::Uninstall() {
    if (!hooked_.exchange(false)) return 0;
    monitor_.watchButtons(false);
    return 1;
}

void mouse::OnButton(const platform::ButtonEvent& event) {
    // The window messages Windows names these with; the middle and extra buttons
    // and the wheel (4..7) produce nothing.
    int message = 0;
    if (event.button == 1) message = event.pressed ? codes::mouse::LeftDown : codes::mouse::LeftUp;
    else if (event.button == 3) message = event.pressed ? codes::mouse::RightDown : codes::mouse::RightUp;
    if (!message || !queue_) return;
    try {
        // The event data of plain button messages is 0.
        queue_->push(codes::origin::Hooks, codes::icmd::MouseButton, message, 0);
    } catch (const std::exception& e) {
        logLine(2, std::string("mouse::OnButton - ") + e.what());
    }
}

// ---------------------------------------------------------------- CHookThread

CHookThread::CHookThread(const CConfig& config, const HookTargets& targets, std::string displayName)
    : config_(config),
      targets_(targets),
      monitor_(std::move(displayName)),
      keyboard_(monitor_, targets_),
      mouse_(monitor_),
      hotKeys_(!config.disableHotKeys),
      showKeys_(config.showKeysAndClicks),
      prompt_(monitor_.displayName()) {}

CHookThread::~CHookThread() {
    PostClose();
    if (thread_) thread_->tryJoin(-1);
}

std::unique_ptr<CHookThread> CHookThread::StartForRecording(const CConfig& config, const HookTargets& targets) {
    // Nothing from an earlier recording shows in this one.
    KeyOverlay::instance().start(config.showKeysAndClicks);
    if (config.disableHotKeys && !config.showKeysAndClicks) return nullptr;
    auto hooks = std::make_unique<CHookThread>(config, targets);
    hooks->Start();
    return hooks;
}

bool CHookThread::Start() {
    if (thread_ || started_) return false;
    try {
        thread_ = std::make_unique<WorkerThread>("Hook Thread", [this] { ThreadMain(); });
        return true;
    } catch (const std::exception& e) {
        logLine(2, std::string("CHookThread::Start - cannot start the hook thread: ") + e.what());
        // Nothing will run: the session's close requests find it ended.
        exited_ = true;
        return false;
    }
}

void CHookThread::PostClose() { close_.set(); }

bool CHookThread::Stop() {
    PostClose();
    if (!thread_) return exited_;
    return thread_->tryJoin(kStopWaitMs) || exited_;
}

void CHookThread::ThreadMain() {
    threadId_ = static_cast<unsigned long>(::gettid());
    started_ = true;
    running_ = true;
    try {
        try {
            keyboard_.Install(targets_.shared.mainQueue(), config_);
            logLine(5, "Keyboard hooked.");
        } catch (const std::exception& e) {
            // Without the keyboard there is no mouse hook either; the recording goes on.
            logLine(2, std::string("Keyboard hook install failed: ") + e.what());
            running_ = false;
            exited_ = true;
            return;
        }
        try {
            mouse_.Install(targets_.shared.encoderQueue());
            logLine(5, "Mouse hooked.");
        } catch (const std::exception& e) {
            logLine(2, std::string("Mouse hook install failed: ") + e.what());
        }
        loop();
    } catch (const std::exception& e) {
        logLine(2, std::string("CHookThread::ThreadMain - ") + e.what());
    } catch (...) {
        logLine(2, "CHookThread::ThreadMain - unknown exception");
    }
    running_ = false;
    logLine(5, "Uninstalling keyboard hook.");
    keyboard_.Uninstall();
    logLine(5, "Uninstalling mouse hook.");
    mouse_.Uninstall();
    logLine(5, "Exiting from keyboard/mouse hook thread");
    exited_ = true;
}

void CHookThread::showKey(const platform::KeyEvent& e) {
    try {
        // Asked at each press: the focus may have moved to a prompt since the last.
        const bool secret = e.pressed && prompt_.focused();
        KeyOverlay::instance().key(e.virtualKey, e.pressed, secret, KeyOverlay::NowMs());
    } catch (const std::exception& ex) {
        logLine(2, std::string("CHookThread::showKey - ") + ex.what());
    }
}

void CHookThread::loop() {
    const platform::InputMonitor::Handlers handlers{
        [this](const platform::KeyEvent& e) {
            if (showKeys_) showKey(e);
            if (hotKeys_ && keyboard_.Installed()) keyboard_.OnKey(e);
        },
        [this](const platform::ButtonEvent& e) {
            if (showKeys_ && e.pressed && e.button >= 1 && e.button <= 3)
                KeyOverlay::instance().click(KeyOverlay::NowMs());
            if (hotKeys_ && mouse_.Installed()) mouse_.OnButton(e);
        },
    };
    bool lostLogged = false;
    while (running_) {
        if (!monitor_.dispatch(handlers) && !lostLogged) {
            // The hooks go quiet; the recording itself is not ours to end.
            logLine(2, "CHookThread::ThreadMain - lost the X connection, no more hot keys or clicks");
            lostLogged = true;
        }
        const int xfd = monitor_.fd();
        const int woke = xfd >= 0 ? platform::waitAny({{close_.fd(), true}, {xfd, false}}, -1)
                                  : platform::waitAny({{close_.fd(), true}}, -1);
        if (woke == 0) {
            running_ = false;
        } else if (woke == platform::kWaitFailed) {
            logLine(2, "CHookThread::ThreadMain - waiting for input failed");
            running_ = false;
        }
    }
}
