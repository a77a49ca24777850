/*
 * Expands 8-bit BGR 2-3-3 pixels to opaque 32-bit colour, one pixel at a time or a whole buffer in
 * place.
 */
#include "engine/rfb/Pixel8bitDecoder.h"

#include <cstring>

namespace rfb {

std::uint32_t Pixel8bitDecoder::PixelAt(const std::uint8_t* buffer, std::size_t offset) const {
    const std::uint32_t v = buffer[offset];
    // 0xFF gives red 0xE0, green 0xE0, blue 0xC0.
    const std::uint32_t r = (v & 0x07) << 5;
    const std::uint32_t g = ((v >> 3) & 0x07) << 5;
    const std::uint32_t b = ((v >> 6) & 0x03) << 6;
    return 0xFF000000u | r << 16 | g << 8 | b;
}

void Pixel8bitDecoder::Finish(std::uint8_t* buffer, int w, int h) const {
    // Pixel i is read at byte i and written to bytes 4i to 4i+3, all of which have already been
    // read; the buffer needs w x h x 4 bytes.
    for (std::size_t i = static_cast<std::size_t>(w) * static_cast<std::size_t>(h); i-- > 0;) {
        const std::uint32_t c = PixelAt(buffer, i);
        std::memcpy(buffer + i * 4, &c, 4);
    }
}

void Pixel8bitDecoder::FillPixelFormat(PixelFormat& f) const {
    f = PixelFormat{8, 8, 0, 1, 7, 7, 3, 0, 3, 6};
}

}  // namespace rfb
