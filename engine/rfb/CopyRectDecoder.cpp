/*
 * Decodes a copy-rectangle update: it reads the source corner, copies that region of the back
 * buffer into the target rectangle and then shows it.
 */
#include "engine/rfb/CopyRectDecoder.h"

#include "engine/rfb/ReadByteStream.h"
#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbFramebuffer.h"

namespace rfb {

void CopyRectDecoder::Decode(int x, int y, int width, int height) {
    Guarded("Error in CopyRectDecoder::Decode - ", [&] {
        const int sx = stream().ReadU16();
        const int sy = stream().ReadU16();
        auto target = framebuffer().CreateDrawingObject(x, y, width, height);
        // Copied out first, so source and destination may overlap either way.
        auto copy = framebuffer().CopyFromBackBuffer(sx, sy, width, height);
        if (!copy) throw RfbException("CopyFromBackBuffer failed.");
        // Blit checks that the copy fits the target; Commit then copies the rectangle to the front
        // surface.
        target->Blit(*copy, 0, 0);
        target->Commit();
    });
}

}  // namespace rfb
