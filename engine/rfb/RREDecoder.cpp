/*
 * Reads one RRE subrectangle header as four big-endian 16-bit values and fills that area with the
 * given colour.
 */
#include "engine/rfb/RREDecoder.h"

#include "engine/rfb/DrawingObject.h"
#include "engine/rfb/ReadByteStream.h"

namespace rfb {

void RREDecoder::ReadSubrectHeader(DrawingObject& target, std::uint32_t colour) {
    const int x = stream().ReadU16();
    const int y = stream().ReadU16();
    const int w = stream().ReadU16();
    const int h = stream().ReadU16();
    target.Fill(colour, x, y, w, h);
}

}  // namespace rfb
