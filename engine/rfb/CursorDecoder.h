#pragma once
// Pseudo-encoding -239 (rich cursor): the pointer's shape, hot spot in x and y,
// size in width and height, followed by its pixels and a 1-bit mask.
#include "engine/rfb/RfbDecoder.h"

namespace rfb {

class CursorDecoder : public RfbDecoder {
public:
    // Largest cursor side accepted. X servers stop at 256; twice that leaves room
    // for scaled desktops and keeps a hostile size from making us allocate.
    static constexpr int kMaxSide = 512;

    void Decode(int x, int y, int width, int height) override;
    std::int32_t Encoding() const override { return -239; }
    bool IsPseudo() const override { return true; }
};

}  // namespace rfb
