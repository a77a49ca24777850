#include "engine/rfb/RfbFrame.h"

#include <cstdio>
#include <cstdlib>

#include "common/config/CConfig.h"
#include "engine/rfb/CopyRectDecoder.h"
#include "engine/rfb/CursorDecoder.h"
#include "engine/rfb/LumException.h"
#include "engine/rfb/Pixel32bitDecoder.h"
#include "engine/rfb/PointerPosDecoder.h"
#include "engine/rfb/RfbCursor.h"
#include "engine/rfb/RREDecoder.h"
#include "engine/rfb/RawDecoder.h"
#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbFramebuffer.h"
#include "engine/rfb/RfbHost.h"
#include "engine/rfb/RfbNetworkStream.h"
#include "engine/rfb/StandardHextileDecoder.h"

namespace rfb {

namespace {
// x11vnc needs a moment after its port opens to poll the whole screen once.
constexpr int kFirstPictureWaitMs = 5000;
}  // namespace

RfbFrame::RfbFrame() : config_(&CConfig::instance()) {
    CreateDecoders();
}

RfbFrame::~RfbFrame() {
    if (connected_ && !mgr_.IsStopped()) mgr_.Stop();
    Close();
}

void RfbFrame::CreateDecoders() {
    // Also the order the server is told, best first.
    decoders_ = {std::make_shared<CopyRectDecoder>(), std::make_shared<StandardHextileDecoder>(),
                 std::make_shared<RREDecoder>(),      std::make_shared<RawDecoder>(),
                 std::make_shared<CursorDecoder>(),   std::make_shared<PointerPosDecoder>()};
}

bool RfbFrame::IsServerRunning() const {
    return RfbServerProcess::IsListening(localPort_ ? localPort_ : config_->portNumber);
}

void RfbFrame::StopServer() {
    // Never a server someone else started.
    if (serverStarted_) server_.Stop();
    serverStarted_ = false;
}

FrameSize RfbFrame::Open(std::shared_ptr<FrameSlots>& pictures, int& pixelFormat) {
    if (connected_) {
        // A second Open without Close: start over rather than run two loops.
        if (!mgr_.IsStopped()) mgr_.Stop();
        Close();
    }
    config_ = &CConfig::instance();
    std::shared_ptr<FrameSlots> slots;
    const bool local = config_->vncMode.empty() || config_->vncMode == "local";
    const int port = config_->portNumber;
    if (port <= 0 || port > 65535) throw RfbException("VNC port number out of range: " + std::to_string(port));

    if (local) {
        host::Log(5, "Launching x11vnc.");
        localPort_ = port;
        if (!RfbServerProcess::IsListening(port)) {
            const char* display = std::getenv("DISPLAY");
            server_.Start(port, config_->localVncPwd, display ? display : "");
            serverStarted_ = true;
        }
    }

    try {
        mgr_.Configure(local ? "localhost" : config_->server, port,
                       local ? config_->localVncPwd : config_->zibPwd);
        const ServerInit init = mgr_.Handshake();
        serverName_ = init.name;
        width_ = init.width;
        height_ = init.height;
        serverFormat_ = init.format;
        const int depth = serverFormat_.depth;
        if (depth != 8 && depth != 16 && depth != 24 && depth != 32)
            throw RfbException("Server-Depth not supported!");
        // Whatever the server's depth, it is asked for 32-bit pixels.
        pixelDecoder_ = std::make_shared<Pixel32bitDecoder>();
        PixelFormat ours;
        pixelDecoder_->FillPixelFormat(ours);
        mgr_.sendSetPixelFormat(ours);
        mgr_.sendSetEncodings(decoders_);
        char line[64];
        std::snprintf(line, sizeof line, "Framebuffer size: %d %d", width_, height_);
        host::Log(5, line);
        connected_ = true;

        framebuffer_ = std::make_shared<RfbFramebuffer>(width_, height_, 4);
        slots = std::make_shared<FrameSlots>(width_, height_);
        ConnectDecoders();
        // Weak: the handler lives in the loop's state, which an abandoned loop keeps.
        mgr_.SetUpdateHandler([fb = std::weak_ptr<RfbFramebuffer>(framebuffer_),
                               out = std::weak_ptr<FrameSlots>(slots)](int l, int t, int w, int h) {
            auto framebuffer = fb.lock();
            auto target = out.lock();
            if (!framebuffer || !target) return;
            std::lock_guard lock(framebuffer->mutex());
            target->publishFrom(framebuffer->front().pixels(), framebuffer->front().stride(),
                                FrameSlots::nowMicros(), {l, t, w, h});
        });
        RfbCursor::instance().SetPositionFromDisplay(local);
        mgr_.start();
        // The first picture; the loop asks for the changes after it.
        mgr_.sendFullFramebufferUpdateRequest();
        // A recording must not begin with black pictures while a freshly started
        // server prepares its first update.
        if (!mgr_.WaitForUpdate(kFirstPictureWaitMs))
            host::Log(2, "RfbFrame::Open - no picture from the VNC server yet");
    } catch (...) {
        if (connected_ && !mgr_.IsStopped()) mgr_.Stop();
        connected_ = false;
        StopServer();
        framebuffer_.reset();
        throw;
    }
    pictures = std::move(slots);
    pixelFormat = PixelFormat32bppRGB;
    return {width_, height_};
}

void RfbFrame::ConnectDecoders() {
    try {
        // Fresh decoders per connection: an abandoned loop keeps its own.
        CreateDecoders();
        scratch_ = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width_) * height_ * 4);
        for (auto& d : decoders_) d->Connect(mgr_.Stream(), pixelDecoder_, framebuffer_, scratch_);
        mgr_.SetDecoders(decoders_, width_, height_);
    } catch (const LumException& e) {
        throw RfbException(std::string("Error in ConnectDecoders: ") + e.what(), std::current_exception());
    }
}

void RfbFrame::Close() {
    RfbCursor::instance().SetPositionFromDisplay(false);
    StopServer();
    connected_ = false;
    // The loop, if abandoned, holds its own references to these.
    framebuffer_.reset();
    scratch_.reset();
    pixelDecoder_.reset();
    CreateDecoders();
}

bool RfbFrame::IsStopped() const {
    return mgr_.IsStopped();
}

void RfbFrame::Stop() {
    mgr_.Stop();
}

LoopThread* RfbFrame::GetThread() {
    return mgr_.GetThread();
}

}  // namespace rfb
