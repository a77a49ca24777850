#pragma once
// Encoding 2 (rise-and-run-length): a background colour and a list of
// single-colour subrectangles.
#include "engine/rfb/RfbDecoder.h"

namespace rfb {

class DrawingObject;

class RREBaseDecoder : public RfbDecoder {
public:
    // Subrectangles read from the stream at a time.
    static constexpr std::size_t kSubrectsPerRead = 1024;

    void Decode(int x, int y, int width, int height) override;
    std::int32_t Encoding() const override { return 2; }

    // Kept as hooks for variants that read subrectangles one at a time; Decode
    // reads whole blocks and uses neither.
    virtual void ReadSubrectPixel();
    virtual void ReadSubrectHeader(DrawingObject& target, std::uint32_t colour);
};

}  // namespace rfb
