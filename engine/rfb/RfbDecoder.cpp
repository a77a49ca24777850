/*
 * Gives each rectangle decoder the shared parts of its connection. Connect stores them, the
 * accessors throw RfbException until they are set, and rethrowWithPrefix wraps whatever a decoder
 * body threw.
 */
#include "engine/rfb/RfbDecoder.h"

#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbPixelDecoder.h"

namespace rfb {

void RfbDecoder::Connect(std::shared_ptr<ReadByteStream> stream,
                         std::shared_ptr<const RfbPixelDecoder> pixels,
                         std::shared_ptr<RfbFramebuffer> framebuffer,
                         std::shared_ptr<std::vector<std::uint8_t>> scratch) {
    stream_ = std::move(stream);
    pixels_ = std::move(pixels);
    framebuffer_ = std::move(framebuffer);
    scratch_ = std::move(scratch);
    // Without a pixel decoder the size stays at 4 bytes.
    bytesPerPixel_ = pixels_ ? pixels_->BytesPerPixel() : 4;
}

// The base versions throw, so a decoder that does not override them fails when they are used.
void RfbDecoder::Decode(int, int, int, int) {
    throw RfbException("not implemented");
}

std::int32_t RfbDecoder::Encoding() const {
    throw RfbException("not implemented");
}

// Must run inside a catch block, as Guarded does: the bare throw re-raises the active exception,
// and its text and the original, kept as cause, go into the new RfbException.
void RfbDecoder::rethrowWithPrefix(const char* prefix) {
    try {
        throw;
    } catch (const std::exception& e) {
        throw RfbException(prefix + std::string(e.what()), std::current_exception());
    } catch (...) {
        throw RfbException(prefix + std::string("unknown"), std::current_exception());
    }
}

ReadByteStream& RfbDecoder::stream() const {
    if (!stream_) throw RfbException("decoder not connected");
    return *stream_;
}

const RfbPixelDecoder& RfbDecoder::pixels() const {
    if (!pixels_) throw RfbException("decoder not connected");
    return *pixels_;
}

RfbFramebuffer& RfbDecoder::framebuffer() const {
    if (!framebuffer_) throw RfbException("decoder not connected");
    return *framebuffer_;
}

// A 100 x 50 rectangle of 4-byte pixels asks for 20000 bytes here.
std::uint8_t* RfbDecoder::scratch(std::size_t bytes) const {
    if (!scratch_ || scratch_->size() < bytes)
        throw RfbException("rectangle larger than the decode buffer");
    return scratch_->data();
}

}  // namespace rfb
