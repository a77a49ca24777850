#pragma once
// Picking a window to record: the area a selected window gives the zoom, and
// the black frame drawn around the window under the pointer while dragging.
#include <QRect>
#include <QWidget>
#include <array>
#include <memory>

struct SelectionArea {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool changed = false;  // differs from the window's own rectangle
};

// From the window's rectangle: Ctrl (a resizable window) takes the zoom size at
// the window's corner; neither key widens the area to the zoom size's ratio;
// Shift keeps the window's rectangle. Always inside the W x H screen.
SelectionArea selectionArea(int left, int top, int right, int bottom, int screenW, int screenH, int zoomW,
                            int zoomH, bool ctrl, bool shift);

// Four thin black bars around a window; they never take the pointer or focus.
class CHighlightFrame {
public:
    static constexpr int kWidth = 3;  // the highlight pen's width
    CHighlightFrame();
    ~CHighlightFrame();
    void show(const QRect& window);
    void hide();

private:
    std::array<std::unique_ptr<QWidget>, 4> bars_;
};
