#pragma once
// Base of the rectangle decoders: each reads its rectangle's data from the
// stream and draws it into the framebuffer, or throws RfbException.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rfb {

class ReadByteStream;
class RfbFramebuffer;
class RfbPixelDecoder;

class RfbDecoder {
public:
    virtual ~RfbDecoder() = default;

    // What a connection gives every decoder; the scratch buffer (width x height
    // x 4 bytes of the framebuffer) is shared by all decoders of a connection.
    void Connect(std::shared_ptr<ReadByteStream> stream, std::shared_ptr<const RfbPixelDecoder> pixels,
                 std::shared_ptr<RfbFramebuffer> framebuffer,
                 std::shared_ptr<std::vector<std::uint8_t>> scratch);

    virtual void Decode(int x, int y, int width, int height);
    virtual std::int32_t Encoding() const;
    // Pseudo-encodings carry no framebuffer pixels: their rectangle is not a
    // region of the screen and is not checked against it.
    virtual bool IsPseudo() const { return false; }

protected:
    // Runs body; any failure becomes RfbException with prefix + its text.
    template <typename Body>
    void Guarded(const char* prefix, Body&& body);
    [[noreturn]] static void rethrowWithPrefix(const char* prefix);

    ReadByteStream& stream() const;
    const RfbPixelDecoder& pixels() const;
    RfbFramebuffer& framebuffer() const;
    // At least bytes long; throws when the shared buffer is smaller.
    std::uint8_t* scratch(std::size_t bytes) const;
    std::size_t bytesPerPixel() const { return bytesPerPixel_; }

private:
    std::shared_ptr<ReadByteStream> stream_;
    std::shared_ptr<const RfbPixelDecoder> pixels_;
    std::shared_ptr<RfbFramebuffer> framebuffer_;
    std::shared_ptr<std::vector<std::uint8_t>> scratch_;
    std::size_t bytesPerPixel_ = 4;
};

template <typename Body>
void RfbDecoder::Guarded(const char* prefix, Body&& body) {
    try {
        body();
    } catch (...) {
        rethrowWithPrefix(prefix);
    }
}

}  // namespace rfb
