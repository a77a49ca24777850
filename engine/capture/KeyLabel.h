#pragma once
// What the video shows for the keys pressed: a combination with Ctrl, Alt or the
// Windows key as "Ctrl+Shift+T", a named key as "Enter" or "Shift+Tab", and typed
// text as its last few characters ("...llo world"). Fed with virtual-key codes
// (US layout numbering, as the input monitor gives them).
#include <string>

class KeyLabel {
public:
    // Typed characters shown at most; older ones give way to "...".
    static constexpr std::size_t kTypedShown = 16;

    // True when the key shows (a modifier alone or an unknown key does not).
    bool press(int virtualKey);
    void release(int virtualKey);
    // Forgets the text and the held modifiers (a password prompt, a new recording).
    void clear();
    const std::string& text() const { return label_; }

    // The name a key has in a combination ("T", "F5", "Enter"); empty for none.
    static std::string KeyName(int virtualKey);

private:
    // The character the key types with Shift held or not; 0 when it types none.
    static char Typed(int virtualKey, bool shift);
    void showTyped();

    int modifiers_ = 0;  // bit 0 Shift, 1 Ctrl, 2 Alt, 3 Windows key
    std::string typed_;
    std::string label_;
};
