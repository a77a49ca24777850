#pragma once
// The desktop's top-level windows as the window manager stacks them
// (_NET_CLIENT_LIST_STACKING), with their frames (_NET_FRAME_EXTENTS): which
// one is at a point, its area, whether it can be resized, and moving, sizing
// and raising it (_NET_MOVERESIZE_WINDOW, _NET_ACTIVE_WINDOW).
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct PickedWindow {
    unsigned long id = 0;             // the client window
    int left = 0, top = 0;            // the area, frame included, in root pixels
    int right = 0, bottom = 0;        // exclusive
    int frameLeft = 0, frameRight = 0, frameTop = 0, frameBottom = 0;  // the frame's widths
    bool resizable = true;            // the client does not fix its size
};

class WindowPicker {
public:
    // Connects to the X server (empty: $DISPLAY); every call fails when it cannot.
    explicit WindowPicker(const std::string& displayName = {});
    ~WindowPicker();
    WindowPicker(const WindowPicker&) = delete;
    WindowPicker& operator=(const WindowPicker&) = delete;

    // The top-most managed window whose area holds (x, y), leaving out the windows
    // listed (our own); nothing over the bare desktop.
    std::optional<PickedWindow> windowAt(int x, int y, const std::vector<unsigned long>& exclude);
    // The window's current area, or nothing when it is gone.
    std::optional<PickedWindow> area(unsigned long id);
    // Moves and sizes the window so that its area (frame included) is the given
    // one, and raises it; false when the window manager cannot be asked.
    bool moveResize(const PickedWindow& w, int left, int top, int right, int bottom);
    // Raises and activates the window without moving it.
    bool raise(unsigned long id);

    // Waits until the X server has carried out every request sent so far on
    // display (an Xlib Display*, such as the toolkit's own connection).
    static void sync(void* display);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
