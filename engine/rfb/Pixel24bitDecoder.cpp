/*
 * Reads pixels of the 32-bit, depth-24 format, with byte 0 blue, byte 1 green and byte 2 red; the
 * fourth byte is ignored and alpha is opaque.
 */
#include "engine/rfb/Pixel24bitDecoder.h"

namespace rfb {

std::uint32_t Pixel24bitDecoder::PixelAt(const std::uint8_t* buffer, std::size_t offset) const {
    const std::uint8_t* p = buffer + offset;
    return 0xFF000000u | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 |
           p[0];
}

void Pixel24bitDecoder::Finish(std::uint8_t* buffer, int w, int h) const {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // Wire pixels already have 4 bytes with the colours in place, so only alpha is set.
    for (std::size_t i = 0; i < n; ++i) buffer[i * 4 + 3] = 255;
}

void Pixel24bitDecoder::FillPixelFormat(PixelFormat& f) const {
    f = PixelFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
}

}  // namespace rfb
