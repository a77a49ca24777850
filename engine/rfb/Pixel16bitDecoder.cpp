#include "engine/rfb/Pixel16bitDecoder.h"

#include <cstring>

namespace rfb {

std::uint32_t Pixel16bitDecoder::PixelAt(const std::uint8_t* buffer, std::size_t offset) const {
    const std::uint32_t v = static_cast<std::uint32_t>(buffer[offset]) |
                            static_cast<std::uint32_t>(buffer[offset + 1]) << 8;
    // Each channel moved to the top of its byte.
    const std::uint32_t r = ((v >> 11) & 0x1F) << 3;
    const std::uint32_t g = ((v >> 5) & 0x3F) << 2;
    const std::uint32_t b = (v & 0x1F) << 3;
    return 0xFF000000u | r << 16 | g << 8 | b;
}

void Pixel16bitDecoder::Finish(std::uint8_t* buffer, int w, int h) const {
    // From the end, so no wire pixel is overwritten before it is read.
    for (std::size_t i = static_cast<std::size_t>(w) * static_cast<std::size_t>(h); i-- > 0;) {
        const std::uint32_t c = PixelAt(buffer, i * 2);
        std::memcpy(buffer + i * 4, &c, 4);
    }
}

void Pixel16bitDecoder::FillPixelFormat(PixelFormat& f) const {
    f = PixelFormat{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
}

}  // namespace rfb
