#pragma once
// RRE with 16-bit subrectangle coordinates.
#include "engine/rfb/RREBaseDecoder.h"

namespace rfb {

class RREDecoder : public RREBaseDecoder {
public:
    // Reads one subrectangle header (x, y, w, h; 16 bits each) and fills it.
    void ReadSubrectHeader(DrawingObject& target, std::uint32_t colour) override;
};

}  // namespace rfb
