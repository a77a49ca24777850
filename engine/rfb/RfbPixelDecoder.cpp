/*
 * Base for the depth-specific decoders: its virtual members only throw RfbException, so a decoder
 * chosen by ForDepth must override them, and the shared helpers read single pixels through those
 * overrides.
 */
#include "engine/rfb/RfbPixelDecoder.h"

#include <cstring>

#include "engine/rfb/Pixel16bitDecoder.h"
#include "engine/rfb/Pixel24bitDecoder.h"
#include "engine/rfb/Pixel32bitDecoder.h"
#include "engine/rfb/Pixel8bitDecoder.h"
#include "engine/rfb/ReadByteStream.h"
#include "engine/rfb/RfbException.h"

namespace rfb {

std::uint32_t RfbPixelDecoder::PixelAt(const std::uint8_t*, std::size_t) const {
    throw RfbException("not implemented");
}

// Reads BytesPerPixel() wire bytes, which must be at most 4 to fit the local buffer, and decodes
// them with PixelAt at offset 0.
std::uint32_t RfbPixelDecoder::ReadPixel(ReadByteStream& stream) const {
    std::uint8_t b[4];
    stream.ReadBlocking(b, 0, BytesPerPixel());
    return PixelAt(b, 0);
}

void RfbPixelDecoder::ReadPixelInto(ReadByteStream& stream, std::uint8_t* buffer, int x, int y,
                                    int width) const {
    const std::uint32_t c = ReadPixel(stream);
    // Each target pixel is 4 bytes, so x=3, y=2, width=10 lands at byte (2*10+3)*4 = 92; the
    // colour is copied in host byte order.
    std::memcpy(buffer + (static_cast<std::size_t>(y) * width + x) * 4, &c, 4);
}

void RfbPixelDecoder::Finish(std::uint8_t*, int, int) const {
    throw RfbException("not implemented");
}

std::size_t RfbPixelDecoder::RowBytes(int) const {
    throw RfbException("not implemented");
}

int RfbPixelDecoder::GdiPixelFormat() const {
    throw RfbException("not implemented");
}

void RfbPixelDecoder::FillPixelFormat(PixelFormat&) const {
    throw RfbException("not implemented");
}

std::unique_ptr<RfbPixelDecoder> RfbPixelDecoder::ForDepth(int depth) {
    switch (depth) {
    case 8: return std::make_unique<Pixel8bitDecoder>();
    case 16: return std::make_unique<Pixel16bitDecoder>();
    case 24: return std::make_unique<Pixel24bitDecoder>();
    case 32: return std::make_unique<Pixel32bitDecoder>();
    default: return nullptr;
    }
}

}  // namespace rfb
