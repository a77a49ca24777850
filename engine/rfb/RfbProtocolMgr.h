#pragma once
// The RFB 3.3 client: connection and handshake, the client-to-server messages,
// and the loop that reads server messages on "Rfb Protocol Mgr Thread" and
// hands rectangles to the decoders.
#include <atomic>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/rfb/PixelFormat.h"

namespace platform {
class WorkerThread;
}
using LoopThread = platform::WorkerThread;

namespace rfb {

class RfbDecoder;
class RfbNetworkStream;

class RfbProtocolMgr {
public:
    static constexpr const char* kThreadName = "Rfb Protocol Mgr Thread";
    // Connect attempts go on this long before the server counts as absent.
    static constexpr long long kConnectWindowUs = 6'000'000;
    // Pause between connect attempts.
    static constexpr int kConnectRetryMs = 200;
    // How long Stop waits for the loop before abandoning it.
    static constexpr int kStopWaitMs = 15000;
    // A server that accepts the connection and then says nothing must not hold
    // the recording up for ever; the handshake is a few small messages.
    static constexpr int kHandshakeReadTimeoutMs = 10000;
    // Longest server name or failure reason kept; the rest is read and dropped.
    static constexpr std::size_t kMaxTextKept = 4096;

    RfbProtocolMgr();
    ~RfbProtocolMgr();
    RfbProtocolMgr(const RfbProtocolMgr&) = delete;
    RfbProtocolMgr& operator=(const RfbProtocolMgr&) = delete;

    // Where Handshake connects to and the password it answers a challenge with.
    void Configure(const std::string& host, int port, const std::string& password);
    // Connects (with retries) and runs the version, security and initialisation
    // exchange. Throws LumException or RfbException.
    ServerInit Handshake();
    // Uses an already connected socket instead of connecting (the stream owns it).
    void Adopt(int fd);
    // The handshake on the current connection, without connecting.
    ServerInit HandshakeOnStream();

    void sendSetPixelFormat(const PixelFormat& format);
    void sendSetEncodings(const std::vector<std::shared_ptr<RfbDecoder>>& decoders);
    void sendFramebufferUpdateRequest(int x, int y, int w, int h, bool incremental);
    void sendIncrementalFramebufferUpdateRequest();
    void sendFullFramebufferUpdateRequest();

    // The decoders rectangles go to, and the framebuffer size they are checked against.
    void SetDecoders(const std::vector<std::shared_ptr<RfbDecoder>>& decoders, int width, int height);
    std::shared_ptr<RfbNetworkStream> Stream() const;
    // Called on the loop's thread once every rectangle of an update is decoded,
    // with the box they cover (left, top, width, height; all 0 when none), before
    // frame-ready is posted: the moment the framebuffer holds a whole picture.
    using UpdateHandler = std::function<void(int left, int top, int width, int height)>;
    void SetUpdateHandler(UpdateHandler handler);

    // Runs the loop on its own thread.
    void start();
    // The loop on the calling thread.
    void run();
    void Stop();
    bool IsStopped() const;
    // Waits until the loop has taken in a framebuffer update; false on time-out or stop.
    bool WaitForUpdate(int timeoutMs) const;
    LoopThread* GetThread() { return thread_.get(); }

private:
    struct LoopState;
    static void Loop(LoopState& s);
    static void ProcessMessage(LoopState& s);
    static void FramebufferUpdate(LoopState& s);
    static void Dispatch(LoopState& s, std::int32_t encoding, int x, int y, int w, int h);
    static void sendUpdateRequest(LoopState& s, int x, int y, int w, int h, bool incremental);
    void ReceiveProtocolMsg();
    // A fresh state when an abandoned loop still holds the current one.
    void freshState();

    std::shared_ptr<LoopState> state_;
    std::unique_ptr<LoopThread> thread_;
    std::string host_ = "localhost";
    int port_ = 5900;
    std::string password_;
    bool started_ = false;
};

}  // namespace rfb
