/*
 * Puts the close-Lumora question to the user in one of two ways: a modal Qt warning box, or a
 * typed reply on a terminal device. Both turn the reply into OK or Cancel; only the terminal one
 * can report that nobody could be asked.
 */
#include "cleanup/Prompts.h"

#include <fcntl.h>
#include <unistd.h>

#include <QMessageBox>
#include <QString>
#include <algorithm>
#include <cctype>

IClosePrompt::Answer CMessageBoxPrompt::ask(const std::string& text, const std::string& caption) {
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok | QMessageBox::Cancel);
    box.setObjectName("zemtraPrompt");
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Cancel);
    // Uninstallers run behind other windows; the question must be seen.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Anything other than the OK button, including Escape, counts as Cancel.
    return box.exec() == QMessageBox::Ok ? Answer::Ok : Answer::Cancel;
}

IClosePrompt::Answer CTerminalPrompt::ask(const std::string& text, const std::string& caption) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A terminal that cannot be opened means there is no one to ask, which is not a refusal.
    if (fd < 0) return Answer::NoOneToAsk;
    const std::string question = caption + ": " + text + " Close it, then press Enter (OK), or type c (Cancel): ";
    if (::write(fd, question.data(), question.size()) < 0) {
        ::close(fd);
        return Answer::NoOneToAsk;
    }
    std::string line;
    char c = 0;
    ssize_t n = 0;
    // Reads one byte at a time so nothing past the Enter is taken; the reply is lowercased and
    // capped at 64 characters, and " Cancel " is later stripped to "cancel".
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') {
        if (line.size() < 64) line += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    ::close(fd);
    if (n != 1) return Answer::Cancel;  // the terminal went away: nobody agreed
    line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char ch) { return std::isspace(ch); }),
               line.end());
    // A bare Enter, or any text other than these two, counts as OK.
    return line == "c" || line == "cancel" ? Answer::Cancel : Answer::Ok;
}
