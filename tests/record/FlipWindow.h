#pragma once
// A window over the whole screen that repaints itself, whole, in the next colour
// of a fixed palette every interval: every picture of the screen is one colour,
// so a recorded picture showing two colours was put together from two pictures.
#include <memory>

class FlipWindow {
public:
    // The palette: strong colours a lossy codec cannot confuse (0xRRGGBB).
    static constexpr unsigned long kPalette[] = {0xFF0000, 0x00FF00, 0x0000FF,
                                                 0xFFFF00, 0x00FFFF, 0xFF00FF};
    static constexpr int kColours = 6;
    // The palette index of a decoded pixel, -1 when it is none of them.
    static int colourIndex(unsigned r, unsigned g, unsigned b);

    FlipWindow(int width, int height, int intervalMs);
    ~FlipWindow();
    FlipWindow(const FlipWindow&) = delete;
    FlipWindow& operator=(const FlipWindow&) = delete;
    bool ok() const;
    // Repaints done so far.
    long flips() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
