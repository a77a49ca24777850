/*
 * Reads a cursor shape update and checks its size. It reads the pixel rows into a buffer sized at
 * four bytes per pixel and lets the pixel decoder finish them. Then it reads the mask and hands
 * both to the host.
 */
#include "engine/rfb/CursorDecoder.h"

#include <algorithm>
#include <vector>

#include "engine/rfb/ReadByteStream.h"
#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbHost.h"
#include "engine/rfb/RfbPixelDecoder.h"

namespace rfb {

void CursorDecoder::Decode(int x, int y, int width, int height) {
    Guarded("Error in CursorDecoder::Decode - ", [&] {
        if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide)
            throw RfbException("cursor size not supported: " + std::to_string(width) + "x" +
                               std::to_string(height));
        if (width == 0 || height == 0) return;  // no shape, no data
        // A buffer of its own: a cursor may be larger than a small framebuffer.
        std::vector<std::uint8_t> colour(static_cast<std::size_t>(width) * height * 4);
        stream().ReadBlocking(colour.data(), 0, static_cast<std::size_t>(height) * pixels().RowBytes(width));
        pixels().Finish(colour.data(), width, height);
        // One bit per pixel, with rows padded to whole bytes: width 10 and height 3 give 2 bytes
        // per row and 6 in all.
        std::vector<std::uint8_t> mask(static_cast<std::size_t>((width + 7) / 8) * height);
        stream().ReadBlocking(mask.data(), 0, mask.size());
        // The hot spot is clamped into the shape, so x 40 on a 32-wide cursor becomes 31.
        host::SetCursorShape(std::min(x, width - 1), std::min(y, height - 1), width, height,
                             colour.data(), mask.data());
    });
}

}  // namespace rfb
