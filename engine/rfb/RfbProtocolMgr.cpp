/*
 * Runs an RFB 3.3 client session. Handshake, or Adopt plus HandshakeOnStream, set up the
 * connection, and SetDecoders supplies the decoders and framebuffer size. Then start or run enters
 * a loop that reads server messages and hands each screen rectangle to its decoder. Everything the
 * loop touches lives in a shared LoopState, which freshState replaces while an earlier loop may
 * still hold it. Client messages from either thread go out under one write lock.
 */
#include "engine/rfb/RfbProtocolMgr.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/EngineCodes.h"
#include "engine/capture/LoopThread.h"
#include "engine/rfb/LumException.h"
#include "engine/rfb/RfbAuthentication.h"
#include "engine/rfb/RfbDecoder.h"
#include "engine/rfb/RfbException.h"
#include "engine/rfb/RfbHost.h"
#include "engine/rfb/RfbNetworkStream.h"

namespace rfb {

namespace {

// Matched exactly against the failure reason a server sends with security type 0, to tell the user
// how to fix that particular refusal.
constexpr const char* kLoopbackRefused = "Local loop-back connections are disabled.";

}  // namespace

// Everything the loop thread touches, shared with it so that a loop abandoned
// after a stop time-out never reaches into a deleted manager.
struct RfbProtocolMgr::LoopState {
    // Set by Stop or by the loop itself on error; the loop tests it before each message and after
    // a failed read.
    std::atomic<bool> stop{false};
    std::shared_ptr<RfbNetworkStream> stream = std::make_shared<RfbNetworkStream>();
    // Serialises whole client messages, since the loop's own update requests can interleave with
    // sends from the caller's thread.
    std::mutex writeLock;
    std::map<std::int32_t, std::shared_ptr<RfbDecoder>> decoders;
    int width = 0;
    int height = 0;
    std::atomic<unsigned> updates{0};  // framebuffer updates taken in
    UpdateHandler onUpdate;
};

RfbProtocolMgr::RfbProtocolMgr() : state_(std::make_shared<LoopState>()) {}

// Stops only a loop that was started and has not stopped itself, then tries a zero-wait join of
// any thread still held.
RfbProtocolMgr::~RfbProtocolMgr() {
    if (started_ && !IsStopped()) Stop();
    if (thread_) thread_->tryJoin(0);
}

void RfbProtocolMgr::Configure(const std::string& host, int port, const std::string& password) {
    host_ = host;
    port_ = port;
    password_ = password;
}

// A use_count above 1 means another owner, such as an abandoned loop, still holds the state, so a
// whole new one is made rather than changing what it reads. Otherwise the stream, decoders and
// stop flag are renewed, and width, height, handler and update count carry over.
void RfbProtocolMgr::freshState() {
    if (state_.use_count() > 1 || (thread_ && thread_->isRunning())) {
        thread_.reset();  // abandoned: it keeps its own state alive
        state_ = std::make_shared<LoopState>();
    } else {
        thread_.reset();
        state_->stream = std::make_shared<RfbNetworkStream>();
        state_->decoders.clear();
        state_->stop.store(false);
    }
    started_ = false;
}

void RfbProtocolMgr::Adopt(int fd) {
    freshState();
    state_->stream->adopt(fd);
}

std::shared_ptr<RfbNetworkStream> RfbProtocolMgr::Stream() const {
    return state_->stream;
}

// The window is checked before each attempt, so the last attempt may end past it. A refused port
// fails at once, giving about 30 attempts 200 ms apart; attempts that each wait out a 500 ms
// connect time-out give about 9.
ServerInit RfbProtocolMgr::Handshake() {
    host::Log(5, "RfbProtocolMgr::Handshake - starting Rfb handshake");
    freshState();
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsedUs = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    bool connected = false;
    for (int attempt = 1; elapsedUs() < kConnectWindowUs; ++attempt) {
        if (host::LevelEnabled(6)) {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.3f", static_cast<double>(elapsedUs()) / 1e6);
            host::Log(6, "VNC connect attempt #" + std::to_string(attempt) + " (" + secs + " secs)");
        }
        // With quiet set, a failed attempt returns false instead of throwing, so one refusal does
        // not end the retries.
        if (state_->stream->connectSocket(host_, port_, true)) {
            connected = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMs));
    }
    if (!connected) {
        host::Log(5, "VNC connect attempt failed.");
        throw LumException("VNC connect attempt failed.");
    }
    host::Log(5, "VNC connect successful");
    return HandshakeOnStream();
}

// Expects exactly RFB, a space, three digits, a dot, three digits and a newline; RFB 003.008 logs
// version 3.8. The version is only logged, as the reply is always 3.3.
void RfbProtocolMgr::ReceiveProtocolMsg() {
    std::uint8_t v[12];
    state_->stream->ReadBlocking(v, 0, sizeof v);
    auto digits = [&](int from) {
        for (int i = from; i < from + 3; ++i)
            if (v[i] < '0' || v[i] > '9') return false;
        return true;
    };
    if (v[0] != 'R' || v[1] != 'F' || v[2] != 'B' || v[3] != ' ' || v[7] != '.' || v[11] != '\n' ||
        !digits(4) || !digits(8)) {
        std::string text = "Invalid Protocol Msg: ";
        for (int i = 0; i < 12; ++i) text += (i ? " " : "") + std::to_string(v[i]);
        throw RfbException(text);
    }
    const int major = (v[4] - '0') * 100 + (v[5] - '0') * 10 + (v[6] - '0');
    const int minor = (v[8] - '0') * 100 + (v[9] - '0') * 10 + (v[10] - '0');
    host::Log(4, "RfbProtocolMgr::ReceiveProtocolMsg - VNC server reports version " +
                     std::to_string(major) + "." + std::to_string(minor));
}

// Runs the version, security, ClientInit and ServerInit steps in order. Reads time out after
// kHandshakeReadTimeoutMs until ServerInit is in, and then the time-out is lifted for the loop.
ServerInit RfbProtocolMgr::HandshakeOnStream() {
    RfbNetworkStream& s = *state_->stream;
    try {
        s.setReadTimeout(kHandshakeReadTimeoutMs);
        ReceiveProtocolMsg();
        {
            // Whatever the server offers, we speak 3.3.
            std::lock_guard lock(state_->writeLock);
            const char* answer = "RFB 003.003\n";
            s.WriteBytes(reinterpret_cast<const std::uint8_t*>(answer), 12);
            s.flush();
        }
        // In 3.3 the server picks the type: 0 refuses with a reason string, 1 needs no
        // authentication, and 2 sends a challenge that is encrypted in place with the password and
        // sent back, followed by a 32-bit result where 0 means accepted.
        const std::uint32_t security = s.ReadU32();
        switch (security) {
        case 0: {
            const std::string reason = s.ReadString(kMaxTextKept);
            if (reason == kLoopbackRefused)
                host::PostMessage(codes::msg::Warning, 0,
                                  "VNC server running with local loop-back connections disabled. "
                                  "Stop VNC server, or enable local loop-back.");
            throw RfbException("Connection Failed : " + reason);
        }
        case 1: break;
        case 2: {
            std::uint8_t challenge[RfbAuthentication::kChallengeSize];
            s.ReadBlocking(challenge, 0, sizeof challenge);
            RfbAuthentication::Encrypt(password_, challenge);
            {
                std::lock_guard lock(state_->writeLock);
                s.WriteBytes(challenge, sizeof challenge);
                s.flush();
            }
            if (s.ReadU32() != 0) {
                host::Log(2, "authentication failed");
                throw RfbException("authentication failed");
            }
            break;
        }
        default: throw RfbException("Connection Failed");
        }
        {
            // Shared: other viewers of the same server stay connected.
            std::lock_guard lock(state_->writeLock);
            s.WriteU8(1);
            s.flush();
        }
        ServerInit init;
        // ServerInit carries width, height, the server's pixel format and a name, read in that
        // order.
        init.width = s.ReadU16();
        init.height = s.ReadU16();
        init.format = s.ReadPixelFormat();
        init.name = s.ReadString(kMaxTextKept);
        s.setReadTimeout(0);  // the loop may wait as long as the screen stays still
        host::Log(5, "RfbProtocolMgr::Handshake - Rbf handshake successful");
        return init;
    } catch (const RfbException&) {
        throw;
    } catch (const LumException& e) {
        throw RfbException(std::string("Handshake failed: ") + e.what(), std::current_exception());
    }
}

void RfbProtocolMgr::sendSetPixelFormat(const PixelFormat& format) {
    std::lock_guard lock(state_->writeLock);
    RfbNetworkStream& s = *state_->stream;
    const std::uint8_t head[4] = {0, 0, 0, 0};
    s.WriteBytes(head, sizeof head);
    s.WritePixelFormat(format);
    s.flush();
}

// SetEncodings: type 2, one padding byte, a 16-bit count, and each decoder's encoding as 32 bits,
// in the vector's order.
void RfbProtocolMgr::sendSetEncodings(const std::vector<std::shared_ptr<RfbDecoder>>& decoders) {
    std::lock_guard lock(state_->writeLock);
    RfbNetworkStream& s = *state_->stream;
    s.WriteU8(2);
    s.WriteU8(0);
    s.WriteU16(static_cast<std::uint16_t>(decoders.size()));
    for (const auto& d : decoders) s.WriteU32(static_cast<std::uint32_t>(d->Encoding()));
    s.flush();
}

// FramebufferUpdateRequest, type 3; incremental 1 asks only for changed areas and 0 for the whole
// region. Coordinates are cut to 16 bits.
void RfbProtocolMgr::sendUpdateRequest(LoopState& st, int x, int y, int w, int h, bool incremental) {
    std::lock_guard lock(st.writeLock);
    RfbNetworkStream& s = *st.stream;
    s.WriteU8(3);
    s.WriteU8(incremental ? 1 : 0);
    s.WriteU16(static_cast<std::uint16_t>(x));
    s.WriteU16(static_cast<std::uint16_t>(y));
    s.WriteU16(static_cast<std::uint16_t>(w));
    s.WriteU16(static_cast<std::uint16_t>(h));
    s.flush();
}

void RfbProtocolMgr::sendFramebufferUpdateRequest(int x, int y, int w, int h, bool incremental) {
    sendUpdateRequest(*state_, x, y, w, h, incremental);
}

void RfbProtocolMgr::sendIncrementalFramebufferUpdateRequest() {
    sendUpdateRequest(*state_, 0, 0, state_->width, state_->height, true);
}

void RfbProtocolMgr::sendFullFramebufferUpdateRequest() {
    sendUpdateRequest(*state_, 0, 0, state_->width, state_->height, false);
}

// Replaces the map, and a later decoder with the same encoding wins. The loop reads this map and
// size without a lock, so this call belongs before start or run.
void RfbProtocolMgr::SetDecoders(const std::vector<std::shared_ptr<RfbDecoder>>& decoders, int width,
                                 int height) {
    state_->decoders.clear();
    for (const auto& d : decoders) state_->decoders[d->Encoding()] = d;
    state_->width = width;
    state_->height = height;
}

void RfbProtocolMgr::SetUpdateHandler(UpdateHandler handler) {
    state_->onUpdate = std::move(handler);
}

// A copy of state_ goes into the thread's lambda, so the loop keeps its state alive even if
// freshState later replaces the manager's.
void RfbProtocolMgr::start() {
    if (thread_ && thread_->isRunning()) return;  // one loop at a time
    thread_.reset();
    state_->stop.store(false);
    started_ = true;
    auto state = state_;
    thread_ = std::make_unique<LoopThread>(kThreadName, [state] { Loop(*state); });
}

void RfbProtocolMgr::run() {
    started_ = true;
    Loop(*state_);
}

// The flag is set before Shutdown so the read that Shutdown breaks is treated as expected. A loop
// not done within kStopWaitMs is left running: its thread object is dropped, and its state stays
// with it.
void RfbProtocolMgr::Stop() {
    host::Log(5, "RfbProtocolMgr::Stop - Stopping Rfb loop");
    state_->stop.store(true);
    state_->stream->Shutdown();
    if (thread_) {
        if (!thread_->tryJoin(kStopWaitMs)) host::Log(2, "Timeout stopping RfbProtocolMgr. Killing thread.");
        thread_.reset();
    }
}

bool RfbProtocolMgr::IsStopped() const {
    return state_->stop.load();
}

// Messages are processed until stop is set, and an exception raised after stop counts as the
// expected end. Any other exception posts RecorderError, stops the encoder and sets stop, so
// IsStopped and WaitForUpdate see it; RecorderStopped is posted only when the while loop ends.
void RfbProtocolMgr::Loop(LoopState& s) {
    host::PostMessage(codes::msg::Status, codes::status::RecorderStarted);
    try {
        while (!s.stop.load()) {
            try {
                ProcessMessage(s);
            } catch (...) {
                // After Stop the failed read is expected: back to the loop test.
                if (s.stop.load()) continue;
                throw;
            }
        }
    } catch (...) {
        if (s.stop.load()) {
            host::Log(5, "RfbProtocolMgr::run - exited loop");
            return;
        }
        std::string text = "RfbProtocolMgr:: run - unknown exception";
        try {
            throw;
        } catch (const std::exception& e) {
            text = std::string("RfbProtocolMgr::run - Error: ") + e.what();
        } catch (...) {
        }
        host::Log(2, text);
        host::PostMessage(codes::msg::Status, codes::status::RecorderError, text);
        // The encoder finishes the file rather than repeat the last picture.
        host::StopEncoder();
        // Stops itself; joining is left to whoever owns the thread.
        s.stop.store(true);
        s.stream->Shutdown();
        return;
    }
    host::PostMessage(codes::msg::Status, codes::status::RecorderStopped);
}

// Reads one server message by its type byte and consumes its whole body, so the stream stays on a
// message boundary. An unknown type throws, as its length cannot be known.
void RfbProtocolMgr::ProcessMessage(LoopState& s) {
    RfbNetworkStream& in = *s.stream;
    const std::uint8_t type = in.ReadByte();
    switch (type) {
    case 0: FramebufferUpdate(s); break;
    case 1: {
        std::uint8_t head[5];
        in.ReadBlocking(head, 0, sizeof head);
        // The body after the type is one padding byte, a 16-bit first colour and a 16-bit count,
        // then 6 bytes per entry; 256 entries skip 1536 bytes.
        const std::uint16_t count = static_cast<std::uint16_t>(head[3] << 8 | head[4]);
        in.Skip(static_cast<std::uint64_t>(count) * 6);
        host::Log(5, "RfbProtocolMgr::run - SetColourMapEntries");
        break;
    }
    case 2: host::Log(5, "beep"); break;
    case 3: {
        std::uint8_t pad[3];
        in.ReadBlocking(pad, 0, sizeof pad);
        const std::uint32_t length = in.ReadU32();
        // The text is not used: dropped as it arrives, whatever its length.
        in.Skip(length);
        host::Log(5, "Clipboard ServerCutText: " + std::to_string(length) + " chars");
        break;
    }
    default: throw LumException("Unknown message type in processIncomingMessages");
    }
}

// Rectangles (10,20,30,40) and (100,5,10,10) give left 10, top 5, right 110 and bottom 60,
// reported as 10, 5, 100, 55. A lone pointer-position rectangle posts no frame, and neither does a
// count of 0, yet every update is counted.
void RfbProtocolMgr::FramebufferUpdate(LoopState& s) {
    // The next update is asked for before this one is decoded.
    sendUpdateRequest(s, 0, 0, s.width, s.height, true);
    host::Log(6, "RfbProtocolMgr - FrameBufferUpdate");
    RfbNetworkStream& in = *s.stream;
    std::uint8_t head[3];
    in.ReadBlocking(head, 0, sizeof head);
    const int count = head[1] << 8 | head[2];
    int left = s.width, top = s.height, right = 0, bottom = 0;
    bool onlyPointer = count == 1;
    for (int i = 0; i < count; ++i) {
        std::uint8_t r[12];
        in.ReadBlocking(r, 0, sizeof r);
        const int x = r[0] << 8 | r[1];
        const int y = r[2] << 8 | r[3];
        const int w = r[4] << 8 | r[5];
        const int h = r[6] << 8 | r[7];
        const std::int32_t enc = static_cast<std::int32_t>(static_cast<std::uint32_t>(r[8]) << 24 |
                                                           static_cast<std::uint32_t>(r[9]) << 16 |
                                                           static_cast<std::uint32_t>(r[10]) << 8 | r[11]);
        if (enc == encoding::PointerPos) {
            host::SetPointerPosition(x, y);
            continue;
        }
        onlyPointer = false;
        // Dispatch throws on an unknown encoding or an out-of-bounds screen rectangle, which ends
        // the loop.
        Dispatch(s, enc, x, y, w, h);
        auto it = s.decoders.find(enc);
        if (it != s.decoders.end() && !it->second->IsPseudo() && w > 0 && h > 0) {
            // Only screen rectangles (all checked to lie inside) make up the box.
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x + w);
            bottom = std::max(bottom, y + h);
        }
    }
    if (count > 1 || (count == 1 && !onlyPointer)) {
        // With no screen rectangle, left stays at width and right at 0, so the box collapses to
        // zeros as the handler's contract says.
        if (right <= left || bottom <= top) left = top = right = bottom = 0;
        if (s.onUpdate) s.onUpdate(left, top, right - left, bottom - top);
        // Each argument packs two 16-bit halves: left 10 and top 5 give 0x000A0005.
        host::PostFrameReady(static_cast<std::int32_t>(static_cast<std::uint32_t>(left) << 16 |
                                                       static_cast<std::uint32_t>(top)),
                             static_cast<std::int32_t>(static_cast<std::uint32_t>(right - left) << 16 |
                                                       static_cast<std::uint32_t>(bottom - top)));
        if (host::LevelEnabled(7)) host::Log(7, "RfbProtocolMgr - Rectangle count: " + std::to_string(count));
    }
    s.updates.fetch_add(1);
}

// Holds its own copy of the state so a freshState during the wait cannot free it. Polls every 10
// ms, and any update counted since that state was made returns true.
bool RfbProtocolMgr::WaitForUpdate(int timeoutMs) const {
    const auto state = state_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (state->updates.load() == 0) {
        if (IsStopped() || std::chrono::steady_clock::now() >= end) return false;
        // Short enough not to delay a recording's start noticeably.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The bound test uses long long sums: a 1920-wide framebuffer rejects x=1900, w=40, since 1940 >
// 1920. Pseudo-encodings skip the test, and a zero width or height passes it.
void RfbProtocolMgr::Dispatch(LoopState& s, std::int32_t enc, int x, int y, int w, int h) {
    auto it = s.decoders.find(enc);
    if (it == s.decoders.end()) {
        const std::string text = "Encoding not supported: " + std::to_string(enc);
        host::Log(5, text);
        throw RfbException(text);
    }
    RfbDecoder& decoder = *it->second;
    if (!decoder.IsPseudo() &&
        (static_cast<long long>(x) + w > s.width || static_cast<long long>(y) + h > s.height))
        throw RfbException("Rectangle outside the framebuffer: x=" + std::to_string(x) + " y=" +
                           std::to_string(y) + " width=" + std::to_string(w) + " height=" +
                           std::to_string(h) + " (framebuffer " + std::to_string(s.width) + "x" +
                           std::to_string(s.height) + ")");
    decoder.Decode(x, y, w, h);
}

}  // namespace rfb
