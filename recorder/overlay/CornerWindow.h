#pragma once
// One of the four L-shaped markers at the zoom rectangle's corners. Its arms run
// along the outside of the rectangle's edges, so a zoomed recording (which shows
// only the inside) never contains it. Dragging it moves the rectangle; with
// Shift it resizes, with Ctrl it resizes keeping the zoom size's ratio.
#include <QColor>
#include <QWidget>
#include <functional>

class CCornerWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 16;
    // corner: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right.
    // onDrag gets the rectangle corner the marker now stands for and the modifiers.
    CCornerWindow(int corner, std::function<void(int corner, int x, int y, bool shift, bool ctrl)> onDrag);

    void setColor(const QColor& c);
    // Puts the marker at its place for the rectangle (left, top, width, height).
    void placeFor(int left, int top, int width, int height);

protected:
    void paintEvent(class QPaintEvent*) override;
    void mousePressEvent(class QMouseEvent* e) override;
    void mouseMoveEvent(class QMouseEvent* e) override;
    void mouseReleaseEvent(class QMouseEvent* e) override;
    void leaveEvent(class QEvent* e) override;

private:
    QPoint cornerOffset() const;
    int corner_;
    std::function<void(int, int, int, bool, bool)> onDrag_;
    QColor color_;
    bool dragging_ = false;
    QPoint grab_;  // where in the marker the drag started
};
