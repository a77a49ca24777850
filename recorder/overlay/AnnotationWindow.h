#pragma once
// Annotation: a frozen copy of the whole screen in a top-most window, drawn on
// freehand with the left button. The recording shows it while it is up, so
// what is drawn is recorded. Right button freezes again (clearing the drawing);
// Esc or Enter ends annotation.
#include <QPen>
#include <QPixmap>
#include <QWidget>
#include <functional>

class CAnnotationWindow : public QWidget {
    Q_OBJECT
public:
    // onEnd is called for Esc and Enter (the frame queues action 50).
    CAnnotationWindow(QPen pen, std::function<void()> onEnd, std::function<void()> onRefreeze);

    // Shows this picture full screen, over everything.
    void showFrozen(const QPixmap& screen);

protected:
    void paintEvent(class QPaintEvent*) override;
    void mousePressEvent(class QMouseEvent* e) override;
    void mouseDoubleClickEvent(class QMouseEvent* e) override;
    void mouseMoveEvent(class QMouseEvent* e) override;
    void keyPressEvent(class QKeyEvent* e) override;
    void leaveEvent(class QEvent*) override;

private:
    QPen pen_;
    std::function<void()> onEnd_;
    std::function<void()> onRefreeze_;
    QPixmap picture_;
    QPoint last_;
};
