#pragma once
// The RFB pixel format and server initialisation records, as on the wire.
#include <cstdint>
#include <string>

namespace rfb {

struct PixelFormat {
    std::uint8_t bitsPerPixel = 0;
    std::uint8_t depth = 0;
    std::uint8_t bigEndian = 0;
    std::uint8_t trueColour = 0;
    std::uint16_t redMax = 0;
    std::uint16_t greenMax = 0;
    std::uint16_t blueMax = 0;
    std::uint8_t redShift = 0;
    std::uint8_t greenShift = 0;
    std::uint8_t blueShift = 0;

    bool operator==(const PixelFormat&) const = default;
};

struct ServerInit {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    PixelFormat format;
    std::string name;
};

// Encoding numbers of the RFB protocol.
namespace encoding {
constexpr std::int32_t Raw = 0;
constexpr std::int32_t CopyRect = 1;
constexpr std::int32_t RRE = 2;
constexpr std::int32_t Hextile = 5;
constexpr std::int32_t Cursor = -239;
constexpr std::int32_t PointerPos = -232;
}  // namespace encoding

}  // namespace rfb
