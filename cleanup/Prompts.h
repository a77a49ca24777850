#pragma once
// The two ways Zemtra asks the user: a message box on the desktop, or a question on
// the terminal the package manager runs in.
#include <string>

#include "cleanup/CCleanupTool.h"

// QMessageBox with OK and Cancel; needs a QApplication.
class CMessageBoxPrompt : public IClosePrompt {
public:
    Answer ask(const std::string& text, const std::string& caption) override;
};

// The question on the controlling terminal (/dev/tty), so it works while the package
// manager holds standard input; Enter or "ok" means OK, "c"/"cancel" or end of input Cancel.
class CTerminalPrompt : public IClosePrompt {
public:
    // path: the terminal to talk to.
    explicit CTerminalPrompt(std::string path = "/dev/tty") : path_(std::move(path)) {}
    Answer ask(const std::string& text, const std::string& caption) override;

private:
    std::string path_;
};
