#pragma once
// A 32-bit pixel surface: rows of width x 4 bytes, top row first, no padding.
// Every operation checks its rectangle and throws RfbException rather than
// touch memory outside the surface.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rfb {

class MemorySurface {
public:
    static constexpr int kBytesPerPixel = 4;

    MemorySurface(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t stride() const { return static_cast<std::size_t>(width_) * kBytesPerPixel; }
    std::uint8_t* pixels() { return pixels_.data(); }
    const std::uint8_t* pixels() const { return pixels_.data(); }

    bool contains(int x, int y, int w, int h) const;
    void Fill(std::uint32_t colour, int x, int y, int w, int h);
    // The other surface whole, to (x, y).
    void Blit(const MemorySurface& other, int x, int y);
    // w x h from (sx, sy) of source to (dx, dy); source may be this surface.
    void CopyRegion(const MemorySurface& source, int dx, int dy, int w, int h, int sx, int sy);
    // A packed buffer of w x h 4-byte pixels to (x, y).
    void PutPixels(const std::uint8_t* buffer, int w, int h, int x, int y);

private:
    void check(int x, int y, int w, int h) const;
    std::uint8_t* at(int x, int y) { return pixels_.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * kBytesPerPixel; }
    const std::uint8_t* at(int x, int y) const { return pixels_.data() + static_cast<std::size_t>(y) * stride() + static_cast<std::size_t>(x) * kBytesPerPixel; }

    int width_;
    int height_;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace rfb
