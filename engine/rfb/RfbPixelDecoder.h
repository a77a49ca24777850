#pragma once
// Reads pixels in the negotiated pixel format and turns them into the frame
// buffer's own: 4 bytes a pixel (blue, green, red, 255). Colours handed to
// fills are in that same 32-bit form, so that filled and copied pixels agree.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/rfb/PixelFormat.h"

namespace rfb {

class ReadByteStream;

class RfbPixelDecoder {
public:
    virtual ~RfbPixelDecoder() = default;
    // The colour of the pixel at buffer + offset (wire format).
    virtual std::uint32_t PixelAt(const std::uint8_t* buffer, std::size_t offset) const;
    // One pixel from the stream.
    std::uint32_t ReadPixel(ReadByteStream& stream) const;
    // One pixel from the stream into a buffer of 4-byte pixels, width wide.
    void ReadPixelInto(ReadByteStream& stream, std::uint8_t* buffer, int x, int y, int width) const;
    // Turns w x h wire pixels at the start of buffer into 4-byte pixels in place;
    // the buffer holds at least w x h x 4 bytes.
    virtual void Finish(std::uint8_t* buffer, int w, int h) const;
    // Wire bytes of a row of width pixels.
    virtual std::size_t RowBytes(int width) const;
    std::size_t BytesPerPixel() const { return RowBytes(1); }
    // The pixel-format code of the finished pixels.
    virtual int GdiPixelFormat() const;
    // The wire format this decoder reads.
    virtual void FillPixelFormat(PixelFormat& format) const;

    // The decoder for a server depth (8, 16, 24 or 32), null for any other.
    static std::unique_ptr<RfbPixelDecoder> ForDepth(int depth);
};

}  // namespace rfb
