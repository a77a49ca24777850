#pragma once
// The TCP connection to the VNC server: connect with a time-out, buffered
// blocking reads, buffered writes sent by flush(), and a shutdown that wakes a
// reader blocked on another thread.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/rfb/ReadByteStream.h"

namespace rfb {

class RfbNetworkStream : public ReadByteStream {
public:
    // Per connect attempt.
    static constexpr int kConnectTimeoutMs = 500;
    // Bytes read from the socket at a time; a larger block goes straight to its target.
    static constexpr std::size_t kReadBufferSize = 64 * 1024;

    RfbNetworkStream() = default;
    ~RfbNetworkStream() override;
    RfbNetworkStream(const RfbNetworkStream&) = delete;
    RfbNetworkStream& operator=(const RfbNetworkStream&) = delete;

    // Drops any previous connection and connects. On failure: throws LumException,
    // or with quiet logs the reason at level 2 and returns false.
    bool connectSocket(const std::string& host, int port, bool quiet);
    // Takes over a socket that is already connected (the stream closes it).
    void adopt(int fd);
    bool connected() const { return fd_ >= 0; }

    std::uint8_t ReadByte() override;
    void ReadBlocking(std::uint8_t* buffer, std::size_t offset, std::size_t n) override;
    // A read that waits longer than this fails; 0 waits for ever.
    void setReadTimeout(int ms);

    void WriteU8(std::uint8_t v);
    void WriteU16(std::uint16_t v);
    void WriteU32(std::uint32_t v);
    void WriteBytes(const std::uint8_t* data, std::size_t n);
    void WritePixelFormat(const PixelFormat& f);
    // Sends what was written; throws LumException when the socket fails.
    void flush();

    // Shuts both directions down; a blocked read or write on another thread returns.
    void Shutdown();

private:
    // Fills the read buffer; false at end of stream or error.
    bool fill();
    void close();

    int fd_ = -1;
    std::vector<std::uint8_t> in_;
    std::size_t inPos_ = 0;
    std::size_t inEnd_ = 0;
    std::vector<std::uint8_t> out_;
};

}  // namespace rfb
