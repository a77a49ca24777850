#pragma once
// A test client that draws on the shared test display: a borderless window over
// the whole screen, filled or painted in rectangles. Holds the display's test
// lock for its life (the same lock file as the capture tests), so no other test
// program draws while a mirror test watches for damage.
// Kept free of X headers: their macros clash with the engine's names.
#include <cstdint>
#include <memory>
#include <string>

class MirrorScreen {
public:
    MirrorScreen();
    ~MirrorScreen();
    MirrorScreen(const MirrorScreen&) = delete;
    MirrorScreen& operator=(const MirrorScreen&) = delete;

    bool ok() const;
    int width() const;
    int height() const;
    // Shows the window (once) filled with one colour (0x00RRGGBB) and waits until
    // the server has drawn it.
    void showFilled(std::uint32_t rgb);
    // Fills a rectangle of the window and waits until the server has drawn it.
    void fillRect(int x, int y, int w, int h, std::uint32_t rgb);
    // Moves the pointer as a mouse would (XTest).
    void movePointer(int x, int y);
    // Fills two rectangles in one request: the server damages both at once.
    void fillTwo(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2, std::uint32_t rgb);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
