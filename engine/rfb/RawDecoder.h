#pragma once
// Encoding 0: the rectangle's pixels, row by row.
#include "engine/rfb/RfbDecoder.h"

namespace rfb {

class RawDecoder : public RfbDecoder {
public:
    void Decode(int x, int y, int width, int height) override;
    std::int32_t Encoding() const override { return 0; }
};

}  // namespace rfb
