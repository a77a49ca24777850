#pragma once
// A source of bytes the RFB client reads from: one byte, or a block that is
// waited for in full. The wire's big-endian numbers and records are read on top.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/rfb/PixelFormat.h"

namespace rfb {

class ReadByteStream {
public:
    virtual ~ReadByteStream() = default;
    // Throws LumException when the stream has failed or ended.
    virtual std::uint8_t ReadByte() = 0;
    // Waits until n bytes are at buffer + offset; throws LumException otherwise.
    virtual void ReadBlocking(std::uint8_t* buffer, std::size_t offset, std::size_t n) = 0;

    std::uint16_t ReadU16();
    std::uint32_t ReadU32();
    std::int32_t ReadS32();
    PixelFormat ReadPixelFormat();
    // A 32-bit length and that many bytes, of which at most maxKept are kept;
    // the rest is read and dropped so that a long text cannot make us allocate.
    std::string ReadString(std::size_t maxKept);
    // Reads and drops n bytes.
    void Skip(std::uint64_t n);
};

}  // namespace rfb
