/*
 * Draws the pointer into an output picture and keeps a save-under copy of what it covered. place
 * works out the scaled size, the hot-spot-adjusted corner and the clip box, and both Area and
 * DrawCursor use it, so the reported area is the drawn one. DrawCursor first puts back the
 * previous save (unless the picture was just recomposed), then saves the rectangle it is about to
 * cover, then copies opaque pixels and alpha-blends the rest, tinting halo pixels blue for held
 * buttons. The save fields persist between calls, and restore ignores a save that does not fit the
 * current picture.
 */
#include "engine/capture/CursorPainter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The box filter turns opaque 255 into 253 when it shrinks (one step lost per
// pass); such pixels are the pointer itself and are copied, not blended.
constexpr int kShrunkOpaque = 253;

}  // namespace

// The width comes back in pixels from the stored byte width; bpp falls back to 3 so a non-positive
// saveBpp_ never divides by zero, e.g. 60 bytes at 4 bytes a pixel gives 15 pixels.
CaptureRect CursorPainter::SavedArea() const {
    const int bpp = saveBpp_ > 0 ? saveBpp_ : 3;
    return {saveLeft_, saveTop_, saveWidthBytes_ / bpp, saveRows_};
}

// Nothing is saved before the first draw or after ResetSaveUnder, and then the picture is left as
// it is.
void CursorPainter::restore(const PictureRef& pic) {
    if (saveWidthBytes_ <= 0 || saveRows_ <= 0) return;
    // A save from another picture layout (a new recording) is not put back.
    if (saveBpp_ != pic.bytesPerPixel || saveLeft_ < 0 || saveTop_ < 0 ||
        saveLeft_ * pic.bytesPerPixel + saveWidthBytes_ > pic.width * pic.bytesPerPixel ||
        saveTop_ + saveRows_ > pic.height)
        return;
    // saved_ is packed with rows saveWidthBytes_ apart, while the picture's rows are stride apart,
    // so each row is copied on its own.
    for (int r = 0; r < saveRows_; ++r)
        std::memcpy(pic.data + static_cast<std::size_t>(saveTop_ + r) * pic.stride +
                        static_cast<std::size_t>(saveLeft_) * pic.bytesPerPixel,
                    saved_.data() + static_cast<std::size_t>(r) * saveWidthBytes_,
                    static_cast<std::size_t>(saveWidthBytes_));
}

// Only scaleX sets the pointer's own scale, and scaleY only moves it; e.g. a 32-pixel cursor at
// scaleX 0.5 is clamped to 0.7 and drawn floor(22.4 + 0.5) = 22 wide. The corner puts the hot spot
// on the scaled pointer position: X 140, regionLeft 100, scaleX 0.5 gives 20, minus (HotX +
// OffsetX) 10 x 0.7 = 7, plus 0.5 gives 13.5, truncated to 13.
CursorPainter::Placement CursorPainter::place(int regionLeft, int regionTop, double scaleX,
                                              double scaleY, const CaptureRect& dest, int width,
                                              int height) const {
    const rfb::RfbCursor& c = cursor_;
    Placement p;
    p.scale = std::clamp(scaleX, kMinScale, 1.0);
    p.w = static_cast<int>(std::floor(c.Width() * p.scale + 0.5));
    p.h = static_cast<int>(std::floor(c.Height() * p.scale + 0.5));
    p.x = dest.left + static_cast<int>((c.X() - regionLeft) * scaleX -
                                       (c.HotX() + c.OffsetX()) * p.scale + 0.5);
    p.y = dest.top + static_cast<int>((c.Y() - regionTop) * scaleY -
                                      (c.HotY() + c.OffsetY()) * p.scale + 0.5);
    // Where the picture may be drawn on: the destination, inside the picture.
    p.clipLeft = std::max(dest.left, 0);
    p.clipTop = std::max(dest.top, 0);
    // The clip box is dest intersected with the picture, so a dest reaching past the picture's
    // edge never lets the pointer be drawn outside it.
    p.clipRight = std::min(dest.left + dest.width, width);
    p.clipBottom = std::min(dest.top + dest.height, height);
    return p;
}

// Same placement as DrawCursor, cut to the clip box; e.g. x 13, w 22 and clipRight 30 give width
// min(35, 30) - 13 = 17.
CaptureRect CursorPainter::Area(int regionLeft, int regionTop, double scaleX, double scaleY,
                                const CaptureRect& dest, int width, int height) const {
    if (!cursor_.HasShape()) return {};
    const Placement p = place(regionLeft, regionTop, scaleX, scaleY, dest, width, height);
    if (!p.visible()) return {};
    const int left = std::max(p.x, p.clipLeft), top = std::max(p.y, p.clipTop);
    return {left, top, std::min(p.x + p.w, p.clipRight) - left,
            std::min(p.y + p.h, p.clipBottom) - top};
}

void CursorPainter::DrawCursor(int regionLeft, int regionTop, double scaleX, double scaleY,
                               bool composed, const CaptureRect& dest, const PictureRef& pic,
                               bool leftDown, bool rightDown) {
    rfb::RfbCursor& c = cursor_;
    // Without a shape, pixels or a 3- or 4-byte layout the call returns before touching the
    // picture or the save.
    if (!c.HasShape() || !pic.data || (pic.bytesPerPixel != 3 && pic.bytesPerPixel != 4)) return;

    const Placement p = place(regionLeft, regionTop, scaleX, scaleY, dest, pic.width, pic.height);
    const double scale = p.scale;
    const int w = p.w, h = p.h, x = p.x, y = p.y;
    const int clipLeft = p.clipLeft, clipTop = p.clipTop, clipRight = p.clipRight,
              clipBottom = p.clipBottom;
    // Entirely outside: the pointer drawn earlier stays where it was.
    if (!p.visible()) return;

    const std::uint8_t* image = c.Image();
    int imageWidth = c.Width();
    if (scale != 1.0) {
        c.PrepareScaled(scale);
        image = c.ScaledImage();
        imageWidth = c.ScaledWidth();
    }
    // Source rows are read imageWidth x 4 bytes apart for w columns and h rows, so an image
    // smaller than the placement would be read past its end; such a frame draws nothing.
    if (!image || imageWidth < w || (scale != 1.0 && c.ScaledHeight() < h)) return;

    // The covered area, clipped on every side so nothing outside dest is
    // touched and everything touched is saved.
    const int left = std::max(x, clipLeft);
    const int top = std::max(y, clipTop);
    const int right = std::min(x + w, clipRight);
    const int bottom = std::min(y + h, clipBottom);
    const int bpp = pic.bytesPerPixel;

    // Putting back before saving matters: saving first would store the old pointer in the new
    // save, and it would reappear on the next move.
    if (!composed) restore(pic);
    saveLeft_ = left;
    saveTop_ = top;
    saveWidthBytes_ = (right - left) * bpp;
    saveRows_ = bottom - top;
    saveBpp_ = bpp;
    const std::size_t need = static_cast<std::size_t>(saveWidthBytes_) * saveRows_;
    // The buffer only grows, so it is reused from frame to frame without reallocating.
    if (saved_.size() < need) saved_.resize(need);
    for (int r = 0; r < saveRows_; ++r)
        std::memcpy(saved_.data() + static_cast<std::size_t>(r) * saveWidthBytes_,
                    pic.data + static_cast<std::size_t>(top + r) * pic.stride +
                        static_cast<std::size_t>(left) * bpp,
                    static_cast<std::size_t>(saveWidthBytes_));

    // At scale 0.7 pixels with alpha 255 or 253 are copied; at scale 1 only 255 counts as opaque.
    const int copyAlpha = scale < 1.0 ? kShrunkOpaque : 255;
    // The split column col == halfW belongs to neither quarter; e.g. w 22 gives halfW 11, left
    // quarter columns 0 to 10, right 12 to 21.
    const int halfW = w / 2;
    const int halfH = h / 2;
    for (int row = top - y; row < bottom - y; ++row) {
        // The pointer image is 4 bytes a pixel whatever the picture's layout; its first three
        // bytes go into the picture's blue, green and red.
        const std::uint8_t* src = image + static_cast<std::size_t>(row) * imageWidth * 4;
        std::uint8_t* dst = pic.data + static_cast<std::size_t>(y + row) * pic.stride;
        const bool upper = row < halfH;
        for (int col = left - x; col < right - x; ++col) {
            const std::uint8_t* s = src + static_cast<std::size_t>(col) * 4;
            std::uint8_t* d = dst + static_cast<std::size_t>(x + col) * bpp;
            const int alpha = s[3];
            if (alpha == 255 || alpha == copyAlpha) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                continue;
            }
            // Alpha 0 or 1 counts as transparent and leaves the picture's pixel as it was.
            if (alpha <= 1) continue;
            // Each channel becomes source x a + picture x (1 - a), truncated; alpha 128 with
            // source 200 over 100 gives 100.4 + 49.8 = 150.
            const double a = alpha / 255.0;
            const double keep = 1.0 - a;
            const bool blue = upper && ((leftDown && col < halfW) || (rightDown && col > halfW));
            // The tint replaces the pointer's own colour: blue is pulled toward 255 and green and
            // red toward 0 by the same alpha, and opaque pixels were copied earlier, so only the
            // translucent halo turns blue.
            if (blue) {
                d[0] = static_cast<std::uint8_t>(255.0 * a + d[0] * keep);
                d[1] = static_cast<std::uint8_t>(d[1] * keep);
                d[2] = static_cast<std::uint8_t>(d[2] * keep);
            } else {
                d[0] = static_cast<std::uint8_t>(s[0] * a + d[0] * keep);
                d[1] = static_cast<std::uint8_t>(s[1] * a + d[1] * keep);
                d[2] = static_cast<std::uint8_t>(s[2] * a + d[2] * keep);
            }
        }
    }
}
