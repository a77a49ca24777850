#pragma once
// Whether the keyboard is typing into a password prompt, as far as an X desktop
// tells: X has no general "this is a password field" signal, so the window that has
// the keyboard focus (and the windows holding it) is judged by its class and title:
// the desktop's own prompts (pinentry, ssh-askpass, polkit agents, the keyring's
// prompter) and windows whose title asks for a password or passphrase. A password
// field inside an ordinary window is not recognised.
#include <memory>
#include <string>

namespace platform {

class XConnection;

class PasswordPrompt {
public:
    // displayName empty: $DISPLAY. Nothing is opened until the first question.
    explicit PasswordPrompt(std::string displayName = {});
    ~PasswordPrompt();
    PasswordPrompt(const PasswordPrompt&) = delete;
    PasswordPrompt& operator=(const PasswordPrompt&) = delete;

    // True when the focused window looks like a password prompt. On a display that
    // cannot be asked the answer is false (nothing is known to hide).
    bool focused();

    // The judgement on one window's class and title (case does not matter).
    static bool LooksLikePrompt(const std::string& windowClass, const std::string& title);

private:
    std::string displayName_;
    std::unique_ptr<XConnection> connection_;
};

}  // namespace platform
