/*
 * Decodes an RRE rectangle into a framebuffer drawing object. The header is a 32-bit big-endian
 * count and a background pixel. Then come count entries, each a pixel and four big-endian 16-bit
 * values: x, y, width and height. Entries are read in blocks of at most kSubrectsPerRead, so the
 * buffer stays bounded whatever the count.
 */
#include "engine/rfb/RREBaseDecoder.h"

#include <algorithm>
#include <vector>

#include "engine/rfb/ReadByteStream.h"
#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbFramebuffer.h"
#include "engine/rfb/RfbPixelDecoder.h"

namespace rfb {

namespace {

// Bytes 0x01 0x02 give 258.
int be16(const std::uint8_t* p) {
    return p[0] << 8 | p[1];
}

}  // namespace

void RREBaseDecoder::Decode(int x, int y, int width, int height) {
    Guarded("Error in RREBaseDecoder::Decode - ", [&] {
        auto target = framebuffer().CreateDrawingObject(x, y, width, height);
        const std::size_t bpp = bytesPerPixel();
        // Room for the 4-byte count and a pixel of up to 4 bytes.
        std::uint8_t head[8];
        stream().ReadBlocking(head, 0, 4 + bpp);
        const std::uint32_t count = static_cast<std::uint32_t>(head[0]) << 24 |
                                    static_cast<std::uint32_t>(head[1]) << 16 |
                                    static_cast<std::uint32_t>(head[2]) << 8 | head[3];
        // A subrectangle covers at least one pixel; more of them than pixels is
        // not a picture but a broken or hostile stream.
        if (count > static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height))
            throw RfbException("subrectangle count " + std::to_string(count) + " too large for " +
                               std::to_string(width) + "x" + std::to_string(height));
        // The background covers the whole rectangle, in coordinates relative to it, before any
        // subrectangle is drawn.
        target->Fill(pixels().PixelAt(head, 4), 0, 0, width, height);

        const std::size_t each = bpp + 8;
        // 5000 subrectangles at 4 bytes a pixel use a 1024 x 12 byte buffer read five times, the
        // last read holding 904 entries.
        std::vector<std::uint8_t> block(std::min<std::size_t>(count, kSubrectsPerRead) * each);
        for (std::uint32_t done = 0; done < count;) {
            const std::size_t n = std::min<std::size_t>(count - done, kSubrectsPerRead);
            stream().ReadBlocking(block.data(), 0, n * each);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t* s = block.data() + i * each;
                const std::uint32_t colour = pixels().PixelAt(s, 0);
                // Entry layout: the pixel, then x, y, width and height at bpp, bpp+2, bpp+4 and
                // bpp+6.
                target->Fill(colour, be16(s + bpp), be16(s + bpp + 2), be16(s + bpp + 4),
                             be16(s + bpp + 6));
            }
            done += static_cast<std::uint32_t>(n);
        }
        target->Commit();
    });
}

void RREBaseDecoder::ReadSubrectPixel() {
    throw RfbException("not implemented");
}

void RREBaseDecoder::ReadSubrectHeader(DrawingObject&, std::uint32_t) {
    throw RfbException("not implemented");
}

}  // namespace rfb
