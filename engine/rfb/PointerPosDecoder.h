#pragma once
// Pseudo-encoding -232: the pointer moved to (x, y); no data follows.
#include "engine/rfb/RfbDecoder.h"

namespace rfb {

class PointerPosDecoder : public RfbDecoder {
public:
    void Decode(int x, int y, int width, int height) override;
    std::int32_t Encoding() const override { return -232; }
    bool IsPseudo() const override { return true; }
};

}  // namespace rfb
