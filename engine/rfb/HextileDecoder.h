#pragma once
// Encoding 5: the rectangle in tiles of 16 x 16, each raw or as background,
// foreground and subrectangles.
#include "engine/rfb/RfbDecoder.h"

namespace rfb {

class HextileDecoder : public RfbDecoder {
public:
    static constexpr int kTile = 16;
    // Sub-encoding bits of a tile.
    static constexpr std::uint8_t kRaw = 1;
    static constexpr std::uint8_t kBackgroundSpecified = 2;
    static constexpr std::uint8_t kForegroundSpecified = 4;
    static constexpr std::uint8_t kAnySubrects = 8;
    static constexpr std::uint8_t kSubrectsColoured = 16;
    static constexpr std::uint8_t kZlibRaw = 32;

    void Decode(int x, int y, int width, int height) override;
    std::int32_t Encoding() const override { return 5; }

protected:
    // A tile whose sub-encoding this decoder does not handle.
    virtual void UnsupportedSubencoding(std::uint8_t subencoding);
};

}  // namespace rfb
