#pragma once
// 16 bits a pixel, little-endian RGB 5-6-5 (red 11, green 5, blue 0).
#include "engine/rfb/RfbPixelDecoder.h"

namespace rfb {

class Pixel16bitDecoder : public RfbPixelDecoder {
public:
    std::uint32_t PixelAt(const std::uint8_t* buffer, std::size_t offset) const override;
    // Widens in place from the end to 4 bytes a pixel.
    void Finish(std::uint8_t* buffer, int w, int h) const override;
    std::size_t RowBytes(int width) const override { return static_cast<std::size_t>(width) * 2; }
    int GdiPixelFormat() const override { return 135174; }
    void FillPixelFormat(PixelFormat& format) const override;
};

}  // namespace rfb
