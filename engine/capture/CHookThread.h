#pragma once
// The recording's input hooks: a thread that watches the desktop's keyboard and
// mouse buttons and turns what it sees into hot-key, typing and click notices.
// Both hooks only observe; every event still reaches its window unchanged.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/WorkerThread.h"
#include "common/config/CConfig.h"
#include "platform/Event.h"
#include "platform/InputMonitor.h"
#include "platform/PasswordPrompt.h"

class CcmdQueue;
class CoutboundQueue;
class CServerShared;

// Where the hooks' notices go: the queue registry (the main and encoder queues of the
// moment, looked up as each notice goes out) and the way to the client.
struct HookTargets {
    CServerShared& shared;
    CoutboundQueue& outbound;
};

// Keyboard hook: configured hot keys to the main queue (45), key releases to the
// encoder queue (46), Escape straight to the client (message 50).
class keyboard {
public:
    static constexpr int kHotKeys = 4;

    keyboard(platform::InputMonitor& monitor, const HookTargets& targets);
    virtual ~keyboard();
    keyboard(const keyboard&) = delete;
    keyboard& operator=(const keyboard&) = delete;

    // Stores the queue, starts watching the keys and takes the hot keys from the
    // configuration. Throws std::runtime_error when the keys cannot be watched.
    bool Install(CcmdQueue* hotKeyQueue, const CConfig& config);
    // 1 when a hook was removed, 0 when there was none.
    int Uninstall();
    bool Installed() const { return hooked_.load(); }

    // The hook procedure: one key going down or up.
    void OnKey(const platform::KeyEvent& event);
    int Modifiers() const { return modifiers_; }

private:
    void matchHotKey(int virtualKey);

    platform::InputMonitor& monitor_;
    HookTargets targets_;
    std::atomic<bool> hooked_{false};
    std::uint8_t modifiers_ = 0;  // bit 0 Shift, bit 1 Ctrl, bit 2 Alt
    CcmdQueue* queue_ = nullptr;
    int count_ = kHotKeys;
    int hotKeys_[kHotKeys] = {};
};

// Mouse hook: left and right button presses and releases to the encoder queue (35).
class mouse {
public:
    explicit mouse(platform::InputMonitor& monitor);
    virtual ~mouse();
    mouse(const mouse&) = delete;
    mouse& operator=(const mouse&) = delete;

    // Throws std::runtime_error when the buttons cannot be watched.
    bool Install(CcmdQueue* buttonQueue);
    int Uninstall();
    bool Installed() const { return hooked_.load(); }

    // The hook procedure: one button going down or up.
    void OnButton(const platform::ButtonEvent& event);

private:
    platform::InputMonitor& monitor_;
    std::atomic<bool> hooked_{false};
    CcmdQueue* queue_ = nullptr;
};

class CHookThread {
public:
    // The loop wakes on the close request at once; this only bounds a thread stuck in
    // an X call, and keeps the session's stop as quick as it always was.
    static constexpr int kStopWaitMs = 900;

    // displayName empty: the session's display ($DISPLAY).
    CHookThread(const CConfig& config, const HookTargets& targets, std::string displayName = {});
    // Asks the thread to end and waits for it; it wakes at once, so this is short.
    virtual ~CHookThread();
    CHookThread(const CHookThread&) = delete;
    CHookThread& operator=(const CHookThread&) = delete;

    // What the recording session does at its start: nothing when hot keys are
    // disabled and keys are not shown in the video, else a started hook thread.
    static std::unique_ptr<CHookThread> StartForRecording(const CConfig& config, const HookTargets& targets);

    // Runs ThreadMain on a thread of its own; false (logged) when there is none.
    bool Start();
    // The session's close request; the loop ends on its next wake-up.
    void PostClose();
    // Posts the close request and waits up to kStopWaitMs for the body to end; true
    // once it has. The object may be deleted either way.
    bool Stop();

    bool Started() const { return started_.load(); }
    bool Running() const { return running_.load(); }
    bool Exited() const { return exited_.load(); }
    // The kernel's id of the hook thread once started, else 0.
    unsigned long ThreadId() const { return started_.load() ? threadId_.load() : 0; }

    keyboard& Keyboard() { return keyboard_; }
    mouse& Mouse() { return mouse_; }

protected:
    virtual void ThreadMain();

private:
    void loop();
    // Keys and clicks for the video (KeyOverlay), when the recording shows them.
    void showKey(const platform::KeyEvent& e);

    std::atomic<bool> started_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> exited_{false};
    std::atomic<unsigned long> threadId_{0};
    // A copy: a reload of the settings during the recording must not reach the hook thread.
    const CConfig config_;
    HookTargets targets_;
    // The hooks use the monitor's connection, so it is built before them and outlives them.
    platform::InputMonitor monitor_;
    keyboard keyboard_;
    mouse mouse_;
    // Hot keys and the typing and click notices (off with disableHotKeys: then the
    // hooks only watch for the video's keys and clicks).
    const bool hotKeys_;
    const bool showKeys_;
    platform::PasswordPrompt prompt_;
    platform::Event close_{"HookThreadClose"};
    // The body uses this object, so the destructor waits for it without a limit.
    std::unique_ptr<WorkerThread> thread_;
};
