/*
 * Reads pixels of the 32-bit, depth-32 format and makes the fourth byte into alpha by inverting
 * it.
 */
#include "engine/rfb/Pixel32bitDecoder.h"

namespace rfb {

std::uint32_t Pixel32bitDecoder::PixelAt(const std::uint8_t* buffer, std::size_t offset) const {
    const std::uint8_t* p = buffer + offset;
    // The fourth byte inverted, as Finish does for whole rectangles.
    return static_cast<std::uint32_t>(255 - p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

void Pixel32bitDecoder::Finish(std::uint8_t* buffer, int w, int h) const {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    for (std::size_t i = 0; i < n; ++i) buffer[i * 4 + 3] = static_cast<std::uint8_t>(255 - buffer[i * 4 + 3]);
}

void Pixel32bitDecoder::FillPixelFormat(PixelFormat& f) const {
    f = PixelFormat{32, 32, 0, 1, 255, 255, 255, 16, 8, 0};
}

}  // namespace rfb
