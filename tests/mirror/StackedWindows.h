#pragma once
// Plain windows stacked on the shared test display, some marked to stay out of
// recordings, over a black backdrop that covers the screen (nothing of other
// tests shows through). Holds the display's test lock for its life. Free of X
// headers: their macros clash with the engine's names.
#include <cstdint>
#include <memory>

class StackedWindows {
public:
    StackedWindows();
    ~StackedWindows();
    StackedWindows(const StackedWindows&) = delete;
    StackedWindows& operator=(const StackedWindows&) = delete;

    bool ok() const;
    // A window on top of the others, filled with rgb (0x00RRGGBB), shown and drawn.
    // Returns its number for the calls below.
    int add(int x, int y, int w, int h, std::uint32_t rgb, bool marked);
    // Refills a window (drawn by the server, also where it is covered).
    void fill(int window, std::uint32_t rgb);
    void move(int window, int x, int y);
    // The screen's pixel as the server shows it now.
    std::uint32_t screenPixel(int x, int y);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
