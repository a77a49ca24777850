#pragma once
// Encoding 1: the rectangle is a copy of another region of the framebuffer.
#include "engine/rfb/RfbDecoder.h"

namespace rfb {

class CopyRectDecoder : public RfbDecoder {
public:
    void Decode(int x, int y, int width, int height) override;
    std::int32_t Encoding() const override { return 1; }
};

}  // namespace rfb
