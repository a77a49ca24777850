/*
 * Builds the wire's big-endian integers, the pixel-format record and length-prefixed strings on
 * top of the two blocking reads a subclass provides.
 */
#include "engine/rfb/ReadByteStream.h"

#include <algorithm>

namespace rfb {

std::uint16_t ReadByteStream::ReadU16() {
    std::uint8_t b[2];
    ReadBlocking(b, 0, 2);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t ReadByteStream::ReadU32() {
    std::uint8_t b[4];
    ReadBlocking(b, 0, 4);
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

// The same bits, reinterpreted: 0xFFFFFFFF gives -1.
std::int32_t ReadByteStream::ReadS32() {
    return static_cast<std::int32_t>(ReadU32());
}

PixelFormat ReadByteStream::ReadPixelFormat() {
    std::uint8_t b[16];
    // The record is 16 bytes. The last 3 are padding, read only to keep the stream in step.
    ReadBlocking(b, 0, sizeof b);
    PixelFormat f;
    f.bitsPerPixel = b[0];
    f.depth = b[1];
    f.bigEndian = b[2];
    f.trueColour = b[3];
    f.redMax = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
    f.greenMax = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
    f.blueMax = static_cast<std::uint16_t>(b[8] << 8 | b[9]);
    f.redShift = b[10];
    f.greenShift = b[11];
    f.blueShift = b[12];
    return f;
}

std::string ReadByteStream::ReadString(std::size_t maxKept) {
    const std::uint32_t length = ReadU32();
    // With length 1000 and maxKept 256, 256 bytes are kept and 744 are skipped.
    const std::size_t kept = std::min<std::size_t>(length, maxKept);
    std::string text(kept, '\0');
    if (kept) ReadBlocking(reinterpret_cast<std::uint8_t*>(text.data()), 0, kept);
    Skip(length - kept);
    return text;
}

void ReadByteStream::Skip(std::uint64_t n) {
    // Small blocks: dropped data never needs a buffer of its own size.
    std::uint8_t sink[4096];
    while (n > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof sink));
        ReadBlocking(sink, 0, step);
        n -= step;
    }
}

}  // namespace rfb
