#pragma once
// The VNC frame source: its pictures are copies of the front surface of a
// framebuffer, taken after each whole update, kept current by an RFB connection, to the local x11vnc (started here when none
// listens) or to a configured remote server.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capture/VideoFrame.h"
#include "engine/rfb/PixelFormat.h"
#include "engine/rfb/RfbProtocolMgr.h"
#include "engine/rfb/RfbServerProcess.h"

class CConfig;

namespace rfb {

class RfbDecoder;
class RfbFramebuffer;
class RfbPixelDecoder;

class RfbFrame : public VideoFrame {
public:
    RfbFrame();
    ~RfbFrame() override;

    // Throws LumException / RfbException (both UException) when no server can be used.
    FrameSize Open(std::shared_ptr<FrameSlots>& pictures, int& pixelFormat) override;
    void Close() override;
    bool IsStopped() const override;
    void Stop() override;
    LoopThread* GetThread() override;

    // True when a VNC server answers on the local port.
    bool IsServerRunning() const;
    // Stops the local server if this frame started it.
    void StopServer();

    bool ServerStarted() const { return serverStarted_; }
    bool Connected() const { return connected_; }
    const std::string& ServerName() const { return serverName_; }
    const PixelFormat& ServerFormat() const { return serverFormat_; }
    const RfbServerProcess& Server() const { return server_; }
    std::shared_ptr<RfbFramebuffer> Framebuffer() const { return framebuffer_; }
    const std::vector<std::shared_ptr<RfbDecoder>>& Decoders() const { return decoders_; }

private:
    void CreateDecoders();
    void ConnectDecoders();

    std::string serverName_;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    PixelFormat serverFormat_;
    std::shared_ptr<RfbPixelDecoder> pixelDecoder_;
    std::shared_ptr<RfbFramebuffer> framebuffer_;
    std::vector<std::shared_ptr<RfbDecoder>> decoders_;
    std::shared_ptr<std::vector<std::uint8_t>> scratch_;
    std::mutex lock_;
    RfbServerProcess server_;
    int localPort_ = 0;
    bool serverStarted_ = false;
    bool connected_ = false;
    CConfig* config_ = nullptr;
    // Declared last: destroyed first, so its loop ends before what it uses goes.
    RfbProtocolMgr mgr_;
};

}  // namespace rfb
