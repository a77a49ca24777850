/*
 * Decodes a Raw rectangle: reads the wire rows into scratch, widens them to 32 bits and puts them
 * at the drawing object's origin.
 */
#include "engine/rfb/RawDecoder.h"

#include "engine/rfb/ReadByteStream.h"
#include "engine/rfb/RfbFramebuffer.h"
#include "engine/rfb/RfbPixelDecoder.h"

namespace rfb {

void RawDecoder::Decode(int x, int y, int width, int height) {
    Guarded("Error in RawDecoder::Decode - ", [&] {
        auto target = framebuffer().CreateDrawingObject(x, y, width, height);
        // For 16-bit pixels, a 10 x 2 rectangle reads 40 bytes into an 80-byte buffer; Finish
        // widens into the extra room.
        const std::size_t wire = static_cast<std::size_t>(height) * pixels().RowBytes(width);
        std::uint8_t* buf = scratch(static_cast<std::size_t>(width) * height * 4);
        stream().ReadBlocking(buf, 0, wire);
        pixels().Finish(buf, width, height);
        target->PutPixels(buf, width, height, 0, 0);
        target->Commit();
    });
}

}  // namespace rfb
