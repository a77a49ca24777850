#pragma once
// 32 bits a pixel, depth 32, little-endian, 8 bits a channel (red 16, green 8,
// blue 0): the format the session always asks for.
#include "engine/rfb/RfbPixelDecoder.h"

namespace rfb {

class Pixel32bitDecoder : public RfbPixelDecoder {
public:
    std::uint32_t PixelAt(const std::uint8_t* buffer, std::size_t offset) const override;
    // Inverts every fourth byte: the server's zero padding becomes 255.
    void Finish(std::uint8_t* buffer, int w, int h) const override;
    std::size_t RowBytes(int width) const override { return static_cast<std::size_t>(width) * 4; }
    int GdiPixelFormat() const override { return 139273; }
    void FillPixelFormat(PixelFormat& format) const override;
};

}  // namespace rfb
