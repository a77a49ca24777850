// libFuzzer target: the RFB client's server-message loop after the handshake,
// fed from bytes through a real socket. Every decoder and pixel depth is in
// play. A crash, a sanitizer report, a frame-ready box outside the framebuffer
// or a cursor beyond the accepted size is a finding; the loop ending with an
// error status is the expected answer to bad input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/rfb/CopyRectDecoder.h"
#include "engine/rfb/CursorDecoder.h"
#include "engine/rfb/PointerPosDecoder.h"
#include "engine/rfb/RREDecoder.h"
#include "engine/rfb/RawDecoder.h"
#include "engine/rfb/RfbFramebuffer.h"
#include "engine/rfb/RfbHost.h"
#include "engine/rfb/RfbNetworkStream.h"
#include "engine/rfb/RfbPixelDecoder.h"
#include "engine/rfb/RfbProtocolMgr.h"
#include "engine/rfb/StandardHextileDecoder.h"

namespace {
int gWidth = 0;
int gHeight = 0;
}  // namespace

// The engine surroundings, replaced: nothing is logged or queued, results are checked.
void logLine(int, std::string_view) {}
void logLine(int, std::u16string_view) {}

namespace rfb::host {
void Log(int, const std::string&) {}
bool LevelEnabled(int) { return true; }
void PostMessage(int, int, const std::string&) {}
void PostFrameReady(std::int32_t p1, std::int32_t p2) {
    const int x = static_cast<std::uint32_t>(p1) >> 16, y = p1 & 0xFFFF;
    const int w = static_cast<std::uint32_t>(p2) >> 16, h = p2 & 0xFFFF;
    if (x + w > gWidth || y + h > gHeight) std::abort();
}
void StopEncoder() {}
void SetPointerPosition(int, int) {}
void SetCursorShape(int hotX, int hotY, int width, int height, const std::uint8_t* pixels,
                    const std::uint8_t* mask) {
    if (width <= 0 || height <= 0 || width > CursorDecoder::kMaxSide || height > CursorDecoder::kMaxSide)
        std::abort();
    if (hotX >= width || hotY >= height) std::abort();
    // Touch the whole shape so the sanitizer sees any short buffer.
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height * 4; ++i) sum = sum + pixels[i];
    for (std::size_t i = 0; i < static_cast<std::size_t>((width + 7) / 8) * height; ++i) sum = sum + mask[i];
}
}  // namespace rfb::host

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static const int kDepths[] = {8, 16, 24, 32};
    const int depth = kDepths[data[0] % 4];
    gWidth = data[1] % 64 + 1;
    gHeight = data[2] % 64 + 1;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const std::vector<std::uint8_t> server(data + 3, data + size);
    // The server: sends the input, then reads the client's requests until it closes.
    std::thread peer([fd = fds[1], &server] {
        std::size_t off = 0;
        while (off < server.size()) {
            const ssize_t n = ::send(fd, server.data() + off, server.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::uint8_t sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    });
    {
        rfb::RfbProtocolMgr mgr;
        mgr.Adopt(fds[0]);
        std::shared_ptr<rfb::RfbPixelDecoder> pixels(rfb::RfbPixelDecoder::ForDepth(depth));
        auto fb = std::make_shared<rfb::RfbFramebuffer>(gWidth, gHeight);
        auto scratch = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(gWidth) * gHeight * 4);
        std::vector<std::shared_ptr<rfb::RfbDecoder>> decoders = {
            std::make_shared<rfb::CopyRectDecoder>(), std::make_shared<rfb::StandardHextileDecoder>(),
            std::make_shared<rfb::RREDecoder>(),      std::make_shared<rfb::RawDecoder>(),
            std::make_shared<rfb::CursorDecoder>(),   std::make_shared<rfb::PointerPosDecoder>()};
        for (auto& d : decoders) d->Connect(mgr.Stream(), pixels, fb, scratch);
        mgr.SetDecoders(decoders, gWidth, gHeight);
        // Ends at the end of the input at the latest (the read fails).
        mgr.run();
        if (!mgr.IsStopped()) std::abort();
    }
    peer.join();
    return 0;
}
