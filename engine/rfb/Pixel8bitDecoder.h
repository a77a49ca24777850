#pragma once
// 8 bits a pixel, true colour BGR 2-3-3 (red 0, green 3, blue 6), as 8-bit
// VNC viewers use it.
#include "engine/rfb/RfbPixelDecoder.h"

namespace rfb {

class Pixel8bitDecoder : public RfbPixelDecoder {
public:
    std::uint32_t PixelAt(const std::uint8_t* buffer, std::size_t offset) const override;
    // Widens in place from the end to 4 bytes a pixel.
    void Finish(std::uint8_t* buffer, int w, int h) const override;
    std::size_t RowBytes(int width) const override { return static_cast<std::size_t>(width); }
    // No 8-bit code is used downstream: finished pixels are 32-bit.
    int GdiPixelFormat() const override { return 139273; }
    void FillPixelFormat(PixelFormat& format) const override;
};

}  // namespace rfb
