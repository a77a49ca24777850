/*
 * Implements the surface's pixel operations. Each writer first validates its rectangle with check,
 * which throws RfbException naming the rectangle, and only then writes bytes through at. Colours
 * are stored by copying the uint32 in native byte order, and copies move whole rows.
 */
#include "engine/rfb/MemorySurface.h"

#include <cstring>
#include <string>

#include "engine/rfb/RfbException.h"

namespace rfb {

// Negative sizes become 0, giving an empty surface that contains only zero-size rectangles at the
// origin.
MemorySurface::MemorySurface(int width, int height)
    : width_(width < 0 ? 0 : width), height_(height < 0 ? 0 : height),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * kBytesPerPixel) {}

// A zero-size rectangle on the far edge passes too: x equal to width with w 0 is inside.
bool MemorySurface::contains(int x, int y, int w, int h) const {
    // 64-bit sums: no overflow for any int input.
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 &&
           static_cast<std::int64_t>(x) + w <= width_ && static_cast<std::int64_t>(y) + h <= height_;
}

void MemorySurface::check(int x, int y, int w, int h) const {
    if (!contains(x, y, w, h))
        throw RfbException("Region outside the surface: x=" + std::to_string(x) + " y=" +
                           std::to_string(y) + " width=" + std::to_string(w) +
                           " height=" + std::to_string(h));
}

void MemorySurface::Fill(std::uint32_t colour, int x, int y, int w, int h) {
    check(x, y, w, h);
    // Zero-size regions pass check but write nothing.
    if (w == 0 || h == 0) return;
    std::uint8_t* first = at(x, y);
    if (w == 1 && h == 1) {
        std::memcpy(first, &colour, 4);
        return;
    }
    // One row by hand, the others copied from it.
    for (int i = 0; i < w; ++i) std::memcpy(first + static_cast<std::size_t>(i) * 4, &colour, 4);
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
    // Later rows copy the first: a 3 x 2 fill sets 3 pixels by hand, then copies those 12 bytes
    // once.
    for (int r = 1; r < h; ++r) std::memcpy(at(x, y + r), first, rowBytes);
}

void MemorySurface::Blit(const MemorySurface& other, int x, int y) {
    CopyRegion(other, x, y, other.width_, other.height_, 0, 0);
}

void MemorySurface::CopyRegion(const MemorySurface& source, int dx, int dy, int w, int h, int sx,
                               int sy) {
    check(dx, dy, w, h);
    // Each rectangle is checked against its own surface.
    source.check(sx, sy, w, h);
    if (w == 0 || h == 0) return;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
    // If the destination lies below the source on the same surface, copying top down would
    // overwrite source rows before they are copied. memmove handles sideways overlap within a row.
    if (&source == this && dy > sy) {
        // Overlapping downwards: bottom row first.
        for (int r = h; r-- > 0;) std::memmove(at(dx, dy + r), source.at(sx, sy + r), rowBytes);
    } else {
        for (int r = 0; r < h; ++r) std::memmove(at(dx, dy + r), source.at(sx, sy + r), rowBytes);
    }
}

void MemorySurface::PutPixels(const std::uint8_t* buffer, int w, int h, int x, int y) {
    check(x, y, w, h);
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
    // The buffer is packed: row r starts at r x w x 4 bytes, whatever this surface's stride.
    for (int r = 0; r < h; ++r) std::memcpy(at(x, y + r), buffer + static_cast<std::size_t>(r) * rowBytes, rowBytes);
}

}  // namespace rfb
