#pragma once
// Desktop-wide keyboard and mouse button watcher on XInput 2 raw events.
// Observe-only: it never grabs, so every event still reaches its window.
// Keys come out as Windows virtual-key codes so stored hot keys keep their values.
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Virtual-key codes the hooks compare against (Windows US layout numbering).
namespace vk {
constexpr int Back = 8, Tab = 9, Clear = 12, Return = 13, Pause = 19, Capital = 20;
constexpr int Escape = 27, Space = 32, Prior = 33, Next = 34, End = 35, Home = 36;
constexpr int Left = 37, Up = 38, Right = 39, Down = 40, Snapshot = 44, Insert = 45;
constexpr int Delete = 46, LWin = 91, RWin = 92, Apps = 93, Numpad0 = 96, Multiply = 106;
constexpr int Add = 107, Separator = 108, Subtract = 109, Decimal = 110, Divide = 111;
constexpr int F1 = 112, F9 = 120, F10 = 121, F24 = 135, NumLock = 144, Scroll = 145;
constexpr int LShift = 160, RShift = 161, LControl = 162, RControl = 163;
constexpr int LMenu = 164, RMenu = 165;
}  // namespace vk

// The virtual-key code of an X keysym, 0 when it has none.
int virtualKeyFromKeysym(unsigned long keysym);

struct KeyEvent {
    int virtualKey = 0;  // 0: a key with no virtual-key code
    bool pressed = false;
};

struct ButtonEvent {
    int button = 0;  // X numbering: 1 left, 2 middle, 3 right, 4-7 wheel, 8+ extra
    bool pressed = false;
};

class InputMonitor {
public:
    struct Handlers {
        std::function<void(const KeyEvent&)> key;
        std::function<void(const ButtonEvent&)> button;
    };

    // displayName empty: $DISPLAY. Nothing is opened until the first watch call.
    explicit InputMonitor(std::string displayName = {});
    ~InputMonitor();
    InputMonitor(const InputMonitor&) = delete;
    InputMonitor& operator=(const InputMonitor&) = delete;

    // Start or stop receiving raw key (or button) events from every device. The
    // first call opens the connection and checks for XInput 2.0 or later. Throws
    // std::runtime_error with the reason when the display or XInput 2 is missing.
    // Switching off never throws.
    void watchKeys(bool on);
    void watchButtons(bool on);
    bool watchingKeys() const { return keys_; }
    const std::string& displayName() const { return displayName_; }
    bool watchingButtons() const { return buttons_; }

    // The connection's fd for waitAny ({fd, false}); -1 while closed or lost.
    int fd() const;
    // Hands every event already received to the handlers without blocking.
    // False once the connection to the X server is lost; the monitor stays quiet then.
    bool dispatch(const Handlers& handlers);

private:
    void open();
    bool select();
    void watch(bool& which, bool on);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string displayName_;
    bool keys_ = false;
    bool buttons_ = false;
};

}  // namespace platform
