#pragma once
// A plain window of one colour on the test run's X server (kept apart: Xlib's
// macros clash with gtest's and our names).
#include <memory>
#include <string>

class ColourWindow {
public:
    // rgb: 0xRRGGBB. Override-redirect, so no window manager moves it.
    ColourWindow(int x, int y, int width, int height, unsigned long rgb);
    ~ColourWindow();
    ColourWindow(const ColourWindow&) = delete;
    ColourWindow& operator=(const ColourWindow&) = delete;
    bool ok() const;
    // Gives the window the keyboard focus under a title (its WM_NAME).
    bool focus(const std::string& title);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The keyboard focus back to whatever window is under the pointer.
bool focusPointerRoot();

// Moves the X pointer to (x, y) on the test run's X server; false when it cannot.
bool warpPointer(int x, int y);
