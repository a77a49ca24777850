#pragma once
// Draws the encoder's private copy of the pointer into the output picture:
// scaled with the picture but never below 70 %, blended by its alpha, with the
// upper-left (right) quarter of the halo blue while the left (right) button is
// held. It keeps what it covered so the pointer can move without recomposing.
#include <cstdint>
#include <vector>

#include "engine/core/CaptureGeometry.h"
#include "engine/rfb/RfbCursor.h"

// An output picture: blue, green, red (and an unused byte when 4 bytes a pixel).
struct PictureRef {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;         // bytes a row
    int bytesPerPixel = 3;  // 3 or 4
};

class CursorPainter {
public:
    // Smallest pointer scale: a shrunk recording keeps the pointer recognisable.
    static constexpr double kMinScale = 0.7;

    // The private copy the encoder fills from the shared pointer.
    rfb::RfbCursor& Cursor() { return cursor_; }

    // regionLeft/Top: the capture region's origin on the screen; scaleX/Y: output
    // pixels per screen pixel; composed: the picture under dest was just redrawn
    // (so the saved area is stale and must not be put back).
    void DrawCursor(int regionLeft, int regionTop, double scaleX, double scaleY, bool composed,
                    const CaptureRect& dest, const PictureRef& picture, bool leftDown,
                    bool rightDown);

    // The area of the picture (width x height) DrawCursor with these arguments would
    // cover, clipped to dest; empty when it would draw nothing.
    CaptureRect Area(int regionLeft, int regionTop, double scaleX, double scaleY,
                     const CaptureRect& dest, int width, int height) const;

    // Forgets the saved area (a new picture that was never drawn on).
    void ResetSaveUnder() { saveWidthBytes_ = saveRows_ = 0; }

    // The area last covered, in picture pixels (for tests and diagnostics).
    CaptureRect SavedArea() const;

private:
    // Where the pointer goes: its drawn size and top-left corner, and the part of
    // the picture it may touch.
    struct Placement {
        double scale = 1.0;
        int w = 0, h = 0, x = 0, y = 0;
        int clipLeft = 0, clipTop = 0, clipRight = 0, clipBottom = 0;
        bool visible() const {
            return !(x + w <= clipLeft || y + h <= clipTop || x >= clipRight || y >= clipBottom);
        }
    };
    Placement place(int regionLeft, int regionTop, double scaleX, double scaleY,
                    const CaptureRect& dest, int width, int height) const;
    void restore(const PictureRef& picture);

    rfb::RfbCursor cursor_;
    std::vector<std::uint8_t> saved_;
    int saveLeft_ = 0;
    int saveTop_ = 0;
    int saveWidthBytes_ = 0;
    int saveRows_ = 0;
    int saveBpp_ = 3;
};
