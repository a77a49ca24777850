#pragma once
// Test programs run side by side on one X server: a screen-sized window of one
// would cover the drawing of another. One lock file per server serialises them.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testsupport {

// Blocks until this program holds the display's lock; the descriptor holds it
// until closed (-1 when the file cannot be opened).
inline int lockScreen() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    for (char& c : display)
        if (c == '/' || c == ':') c = '_';
    const std::string path = std::string(dir) + "/lumora-test-screen" + display + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    return fd;
}

// Right after the previous holder exits the server may still be tearing its
// client down and refuse the connection for a moment.
inline Display* openDisplayRetrying() {
    Display* display = nullptr;
    for (int attempt = 0; attempt < 50 && !display; ++attempt) {
        if (attempt) ::usleep(100 * 1000);
        display = XOpenDisplay(nullptr);
    }
    return display;
}

}  // namespace testsupport
