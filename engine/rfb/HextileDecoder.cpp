/*
 * Decodes one Hextile rectangle into a drawing object of the framebuffer, tile by tile in rows of
 * 16-pixel tiles. For each tile it reads a sub-encoding byte from the stream, then either raw
 * pixels or an optional background, an optional foreground and a list of subrectangles. Background
 * and foreground carry over from tile to tile within one call.
 */
#include "engine/rfb/HextileDecoder.h"

#include <algorithm>

#include "engine/rfb/ReadByteStream.h"
#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbFramebuffer.h"
#include "engine/rfb/RfbPixelDecoder.h"

namespace rfb {

void HextileDecoder::Decode(int x, int y, int width, int height) {
    Guarded("Error in HextileDecoder::Decode - ", [&] {
        auto target = framebuffer().CreateDrawingObject(x, y, width, height);
        const std::size_t bpp = bytesPerPixel();
        const RfbPixelDecoder& pix = pixels();
        ReadByteStream& in = stream();
        // Both colours start at zero. A tile without the background or foreground bit reuses the
        // value left by an earlier tile.
        std::uint32_t background = 0;
        std::uint32_t foreground = 0;
        // The most a subrectangle list can be: 255 coloured entries.
        std::uint8_t list[255 * (4 + 2)];
        std::uint8_t px[4];

        for (int ty = 0; ty < height; ty += kTile) {
            const int th = std::min(kTile, height - ty);
            for (int tx = 0; tx < width; tx += kTile) {
                // Edge tiles are clipped: a width of 20 gives tiles of 16 and 4 pixels.
                const int tw = std::min(kTile, width - tx);
                const std::uint8_t sub = in.ReadByte();
                if (sub & kRaw) {
                    // The buffer holds 4 bytes a pixel although only th rows of RowBytes(tw) wire
                    // bytes are read, because Finish widens them in place.
                    std::uint8_t* buf = scratch(static_cast<std::size_t>(tw) * th * 4);
                    in.ReadBlocking(buf, 0, static_cast<std::size_t>(th) * pix.RowBytes(tw));
                    pix.Finish(buf, tw, th);
                    target->PutPixels(buf, tw, th, tx, ty);
                    // A raw tile leaves background and foreground as they were.
                    continue;
                }
                if (sub & kBackgroundSpecified) {
                    in.ReadBlocking(px, 0, bpp);
                    background = pix.PixelAt(px, 0);
                    target->Fill(background, tx, ty, tw, th);
                }
                if (sub & kForegroundSpecified) {
                    in.ReadBlocking(px, 0, bpp);
                    foreground = pix.PixelAt(px, 0);
                }
                if (sub & kAnySubrects) {
                    // The whole tile gets the current background first, whether or not this tile
                    // specified it, and the subrectangles go over it.
                    target->Fill(background, tx, ty, tw, th);
                    // The count is one byte, so there are at most 255 entries; at up to 4 bytes a
                    // pixel plus 2, they fit in list.
                    const std::size_t count = in.ReadByte();
                    const bool coloured = (sub & kSubrectsColoured) != 0;
                    const std::size_t each = coloured ? bpp + 2 : 2;
                    in.ReadBlocking(list, 0, count * each);
                    for (std::size_t i = 0; i < count; ++i) {
                        const std::uint8_t* s = list + i * each;
                        std::uint32_t colour = foreground;
                        if (coloured) {
                            colour = pix.PixelAt(s, 0);
                            s += bpp;
                        }
                        // One byte packs x and y and the next packs width-1 and height-1: 0x3A,
                        // 0x21 gives x 3, y 10, width 3, height 2.
                        const int sx = s[0] >> 4, sy = s[0] & 0x0F;
                        const int sw = (s[1] >> 4) + 1, sh = (s[1] & 0x0F) + 1;
                        // Subrectangles are relative to the tile and must end inside it, so a
                        // narrow edge tile lowers the limit.
                        if (sx + sw > tw || sy + sh > th)
                            throw RfbException("subrectangle outside its tile");
                        target->Fill(colour, tx + sx, ty + sy, sw, sh);
                    }
                } else if (sub & kZlibRaw) {
                    UnsupportedSubencoding(sub);
                } else {
                    target->Fill(background, tx, ty, tw, th);
                }
            }
        }
        // Reached only when every tile has been read without throwing.
        target->Commit();
    });
}

void HextileDecoder::UnsupportedSubencoding(std::uint8_t) {
    throw RfbException("subencoding not supported in standard hextile");
}

}  // namespace rfb
