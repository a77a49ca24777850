#pragma once
// Test side of RFB: byte builders for what a server sends, a socket pair and a
// tiny one-connection TCP server, and a client harness that wires decoders to a
// framebuffer over a socket pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/rfb/CopyRectDecoder.h"
#include "engine/rfb/CursorDecoder.h"
#include "engine/rfb/PointerPosDecoder.h"
#include "engine/rfb/RREDecoder.h"
#include "engine/rfb/RawDecoder.h"
#include "engine/rfb/RfbFramebuffer.h"
#include "engine/rfb/RfbNetworkStream.h"
#include "engine/rfb/RfbPixelDecoder.h"
#include "engine/rfb/RfbProtocolMgr.h"
#include "engine/rfb/StandardHextileDecoder.h"

namespace rfbtest {

// Big-endian bytes as a server writes them.
struct Bytes {
    std::vector<std::uint8_t> v;
    Bytes& u8(unsigned x) { v.push_back(static_cast<std::uint8_t>(x)); return *this; }
    Bytes& u16(unsigned x) { return u8(x >> 8).u8(x); }
    Bytes& u32(std::uint32_t x) { return u16(x >> 16).u16(x & 0xFFFF); }
    Bytes& s32(std::int32_t x) { return u32(static_cast<std::uint32_t>(x)); }
    Bytes& raw(const std::vector<std::uint8_t>& b) { v.insert(v.end(), b.begin(), b.end()); return *this; }
    Bytes& text(const std::string& s) { v.insert(v.end(), s.begin(), s.end()); return *this; }
    Bytes& rect(int x, int y, int w, int h, std::int32_t enc) { return u16(x).u16(y).u16(w).u16(h).s32(enc); }
    Bytes& update(int count) { return u8(0).u8(0).u16(count); }
};

// A colour in the wire format of a depth: what a server sends for 0x00RRGGBB
// (chosen so each depth can carry it exactly), and the finished 32-bit pixel.
struct WirePixel {
    std::vector<std::uint8_t> bytes;
    std::uint32_t finished;
};

inline WirePixel wirePixel(int depth, std::uint32_t rgb) {
    const unsigned r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
    switch (depth) {
    case 32:
    case 24:
        // Padding byte 0: 32 inverts it to 255, 24 sets it.
        return {{static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(r), 0},
                0xFF000000u | rgb};
    case 16: {
        const unsigned v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
        return {{static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)},
                0xFF000000u | ((r >> 3) << 3) << 16 | ((g >> 2) << 2) << 8 | ((b >> 3) << 3)};
    }
    case 8: {
        const unsigned v = (r >> 5) | (g >> 5) << 3 | (b >> 6) << 6;
        return {{static_cast<std::uint8_t>(v)},
                0xFF000000u | ((r >> 5) << 5) << 16 | ((g >> 5) << 5) << 8 | ((b >> 6) << 6)};
    }
    }
    throw std::logic_error("depth");
}

inline void sendAll(int fd, const std::vector<std::uint8_t>& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<std::size_t>(n);
    }
}

// n bytes, or fewer when the peer closed or timeoutMs passed.
inline std::vector<std::uint8_t> recvUpTo(int fd, std::size_t n, int timeoutMs = 5000) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        std::uint8_t buf[4096];
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

class SocketPair {
public:
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) throw std::runtime_error("socketpair");
    }
    ~SocketPair() {
        closeServer();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    // The client end, handed over (its new owner closes it).
    int takeClient() { const int fd = fds_[0]; fds_[0] = -1; return fd; }
    int server() const { return fds_[1]; }
    void closeServer() { if (fds_[1] >= 0) ::close(fds_[1]); fds_[1] = -1; }

private:
    int fds_[2];
};

// Listens on 127.0.0.1 (a free port) and runs script on each connection.
class TestServer {
public:
    explicit TestServer(std::function<void(int fd)> script) : script_(std::move(script)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            pollfd p{listen_, POLLIN, 0};
            while (!done_.load()) {
                if (::poll(&p, 1, 100) <= 0) continue;
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                try {
                    if (script_) script_(fd);
                } catch (...) {
                }
                ::close(fd);
            }
        });
    }
    ~TestServer() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    // Waits for the script to finish.
    void join() { if (thread_.joinable()) thread_.join(); }

private:
    std::function<void(int)> script_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A port nobody listens on right now.
inline int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The client side without a handshake: decoders for a framebuffer of w x h
// reading from a socket pair in the given depth's wire format.
struct ClientHarness {
    ClientHarness(int w, int h, int depth = 32) {
        mgr.Adopt(pair.takeClient());
        pixels = std::shared_ptr<rfb::RfbPixelDecoder>(rfb::RfbPixelDecoder::ForDepth(depth));
        fb = std::make_shared<rfb::RfbFramebuffer>(w, h);
        scratch = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 4);
        decoders = {std::make_shared<rfb::CopyRectDecoder>(), std::make_shared<rfb::StandardHextileDecoder>(),
                    std::make_shared<rfb::RREDecoder>(),      std::make_shared<rfb::RawDecoder>(),
                    std::make_shared<rfb::CursorDecoder>(),   std::make_shared<rfb::PointerPosDecoder>()};
        for (auto& d : decoders) d->Connect(mgr.Stream(), pixels, fb, scratch);
        mgr.SetDecoders(decoders, w, h);
    }
    rfb::RfbDecoder& decoder(std::int32_t enc) {
        for (auto& d : decoders)
            if (d->Encoding() == enc) return *d;
        throw std::logic_error("no decoder");
    }
    // Sends the bytes, then decodes one rectangle on this thread.
    void decode(std::int32_t enc, int x, int y, int w, int h, const Bytes& data) {
        sendAll(pair.server(), data.v);
        decoder(enc).Decode(x, y, w, h);
    }
    std::uint32_t pixel(int x, int y) const {
        std::uint32_t c;
        std::memcpy(&c, fb->front().pixels() + (static_cast<std::size_t>(y) * fb->width() + x) * 4, 4);
        return c;
    }
    void fillFront(const std::function<std::uint32_t(int, int)>& f) {
        for (int y = 0; y < fb->height(); ++y)
            for (int x = 0; x < fb->width(); ++x) {
                const std::uint32_t c = f(x, y);
                std::memcpy(fb->front().pixels() + (static_cast<std::size_t>(y) * fb->width() + x) * 4, &c, 4);
                std::memcpy(fb->back().pixels() + (static_cast<std::size_t>(y) * fb->width() + x) * 4, &c, 4);
            }
    }

    SocketPair pair;
    rfb::RfbProtocolMgr mgr;
    std::shared_ptr<rfb::RfbPixelDecoder> pixels;
    std::shared_ptr<rfb::RfbFramebuffer> fb;
    std::shared_ptr<std::vector<std::uint8_t>> scratch;
    std::vector<std::shared_ptr<rfb::RfbDecoder>> decoders;
};

}  // namespace rfbtest
