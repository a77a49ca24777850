/*
 * Wraps one rectangle of the framebuffer. The drawing calls check a region against the rectangle,
 * shift it by the rectangle's corner and draw into the back surface, and Commit copies the whole
 * rectangle to the front.
 */
#include "engine/rfb/DrawingObject.h"

#include <mutex>
#include <string>

#include "engine/rfb/MemorySurface.h"
#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbFramebuffer.h"

namespace rfb {

DrawingObject::DrawingObject(RfbFramebuffer& framebuffer, int x, int y, int width, int height)
    : framebuffer_(framebuffer), x_(x), y_(y), width_(width), height_(height) {}

void DrawingObject::check(int x, int y, int w, int h) const {
    // Sums are widened to 64 bits so that x plus w cannot overflow: x 5 and w 10 in a 12-wide
    // rectangle give 15 and throw.
    if (x < 0 || y < 0 || w < 0 || h < 0 || static_cast<std::int64_t>(x) + w > width_ ||
        static_cast<std::int64_t>(y) + h > height_)
        throw RfbException("Subrectangle outside its rectangle: x=" + std::to_string(x) +
                           " y=" + std::to_string(y) + " width=" + std::to_string(w) +
                           " height=" + std::to_string(h));
}

void DrawingObject::Fill(std::uint32_t colour, int x, int y, int w, int h) {
    check(x, y, w, h);
    framebuffer_.back().Fill(colour, x_ + x, y_ + y, w, h);
}

void DrawingObject::Blit(const MemorySurface& surface, int x, int y) {
    check(x, y, surface.width(), surface.height());
    framebuffer_.back().Blit(surface, x_ + x, y_ + y);
}

void DrawingObject::PutPixels(const std::uint8_t* buffer, int w, int h, int x, int y) {
    check(x, y, w, h);
    framebuffer_.back().PutPixels(buffer, w, h, x_ + x, y_ + y);
}

void DrawingObject::Commit() {
    std::lock_guard lock(framebuffer_.mutex());
    // The whole rectangle is copied, whether drawn into or not, at the same position in both
    // surfaces.
    framebuffer_.front().CopyRegion(framebuffer_.back(), x_, y_, width_, height_, x_, y_);
}

}  // namespace rfb
