#pragma once
// A test client on the X server the tests run against: shows known pictures in
// a window of its own, sets the pointer shape and moves the pointer (XTest).
// Kept free of X headers: their macros (Status, CursorShape) clash with ours.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#define SKIP_WITHOUT_DISPLAY()                                   \
    do {                                                         \
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) \
            GTEST_SKIP() << "needs an X server (DISPLAY)";       \
    } while (0)

class XTestScreen {
public:
    struct Rgb16 {
        unsigned short r, g, b;
    };

    XTestScreen();
    ~XTestScreen();
    XTestScreen(const XTestScreen&) = delete;
    XTestScreen& operator=(const XTestScreen&) = delete;

    bool ok() const;
    int width() const;
    int height() const;

    // A borderless window above everything, covering the whole screen.
    void showWindow();
    // Fills the window with pixel(x, y) = 0x00RRGGBB.
    void paint(const std::function<std::uint32_t(int, int)>& pixel);
    // A two-colour pointer from rows ('#' foreground, '.' background, ' '
    // transparent), set on the test window.
    void setCursor(const std::vector<std::string>& rows, int xhot, int yhot, Rgb16 fg, Rgb16 bg);
    void movePointer(int x, int y);

    static Rgb16 color(unsigned short r, unsigned short g, unsigned short b) { return {r, g, b}; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
