#pragma once
// 32 bits a pixel carrying depth 24, little-endian, 8 bits a channel (red 16,
// green 8, blue 0); the fourth byte carries nothing.
#include "engine/rfb/RfbPixelDecoder.h"

namespace rfb {

class Pixel24bitDecoder : public RfbPixelDecoder {
public:
    std::uint32_t PixelAt(const std::uint8_t* buffer, std::size_t offset) const override;
    // Sets every fourth byte to 255.
    void Finish(std::uint8_t* buffer, int w, int h) const override;
    std::size_t RowBytes(int width) const override { return static_cast<std::size_t>(width) * 4; }
    int GdiPixelFormat() const override { return 139273; }
    void FillPixelFormat(PixelFormat& format) const override;
};

}  // namespace rfb
