/*
 * Builds the framebuffer after checking its size, and hands out drawing objects and copies only
 * for rectangles inside it.
 */
#include "engine/rfb/RfbFramebuffer.h"

#include <string>

#include "engine/rfb/RfbException.h"

namespace rfb {

namespace {

// Checks both sides and the area, then returns side unchanged so the check can run in a member
// initializer. For example, 8192 x 4320 has both sides under 16384 but 35389440 pixels, above the
// 33177600 of 7680 x 4320, so it throws.
int checkedSide(int width, int height, int side) {
    if (width <= 0 || height <= 0 || width > RfbFramebuffer::kMaxSide ||
        height > RfbFramebuffer::kMaxSide ||
        static_cast<long long>(width) * height > RfbFramebuffer::kMaxPixels)
        throw RfbException("Framebuffer size not supported: " + std::to_string(width) + "x" +
                           std::to_string(height));
    return side;
}

}  // namespace

// width_ is declared before both surfaces, so a bad size throws before either surface is
// allocated.
RfbFramebuffer::RfbFramebuffer(int width, int height, int bytesPerPixel)
    : width_(checkedSide(width, height, width)), height_(height), bytesPerPixel_(bytesPerPixel),
      front_(width, height), back_(width, height) {}

std::unique_ptr<DrawingObject> RfbFramebuffer::CreateDrawingObject(int x, int y, int width, int height) {
    if (!contains(x, y, width, height))
        throw RfbException("Failed creating new DrawingObject: x=" + std::to_string(x) +
                           " y=" + std::to_string(y) + "width=" + std::to_string(width) +
                           "height=" + std::to_string(height));
    return std::make_unique<DrawingObject>(*this, x, y, width, height);
}

std::unique_ptr<MemorySurface> RfbFramebuffer::CopyFromBackBuffer(int x, int y, int w, int h) {
    // Returns null for a region outside instead of throwing; the copy is taken under the lock,
    // from the front surface.
    if (!contains(x, y, w, h)) return nullptr;
    auto copy = std::make_unique<MemorySurface>(w, h);
    std::lock_guard lock(mutex_);
    copy->CopyRegion(front_, 0, 0, w, h, x, y);
    return copy;
}

}  // namespace rfb
