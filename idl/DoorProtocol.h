#pragma once
// The engine's door protocol: length-prefixed binary frames over a Unix-domain
// stream socket, shared by the engine, the controller and every client.
// idl/README.md is the full description; keep the two in step.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace door {

constexpr std::uint32_t kMagic = 0x4C554D44;  // "LUMD"
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kHeaderSize = 12;
// Largest payload either side accepts. Texts are paths and log lines (at most a
// few KiB); a length beyond this is a broken or hostile peer, not a big message.
constexpr std::uint32_t kMaxPayload = 64 * 1024;
// Largest text inside a payload.
constexpr std::uint32_t kMaxText = 32 * 1024;

enum class Kind : std::uint16_t { Request = 1, Response = 2, Event = 3 };

// Methods of the engine's door (ILRCommunicator plus the connection point).
enum class Method : std::uint32_t {
    PostEngineCommand = 1,
    PostEngineAbortCommand = 2,
    PostConfigItem = 3,
    ReadConfigItem = 4,
    PostAdvise = 5,
    GetVideoSize = 6,
    CheckVersion = 7,
    ShutDownServer = 8,
    Advise = 9,
    Unadvise = 10,
};

// Methods of the controller's door (IController).
enum class ControllerMethod : std::uint32_t {
    KickStartEngine = 101,
    StopService = 102,
};

// Results (HRESULT values as 32-bit signed integers).
namespace hr {
constexpr std::int32_t S_OK_ = 0;
// Accepted, not done yet: an event still queued for a receiver that reads slowly.
constexpr std::int32_t S_FALSE_ = 1;
constexpr std::int32_t E_FAIL_ = static_cast<std::int32_t>(0x80004005u);
constexpr std::int32_t E_POINTER_ = static_cast<std::int32_t>(0x80004003u);
constexpr std::int32_t E_NOTIMPL_ = static_cast<std::int32_t>(0x80004001u);
constexpr std::int32_t E_INVALIDARG_ = static_cast<std::int32_t>(0x80070057u);
constexpr std::int32_t E_OUTOFMEMORY_ = static_cast<std::int32_t>(0x8007000Eu);
constexpr std::int32_t E_ACCESSDENIED_ = static_cast<std::int32_t>(0x80070005u);
constexpr std::int32_t CONNECT_E_NOCONNECTION_ = static_cast<std::int32_t>(0x80040200u);
constexpr std::int32_t CONNECT_E_ADVISELIMIT_ = static_cast<std::int32_t>(0x80040201u);
constexpr std::int32_t CONNECT_E_CANNOTCONNECT_ = static_cast<std::int32_t>(0x80040202u);
constexpr std::int32_t CO_E_CREATEPROCESS_FAILURE_ = static_cast<std::int32_t>(0x80004402u);
}  // namespace hr

// A frame that cannot be decoded; the text says why (for the log line).
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Header {
    Kind kind = Kind::Request;
    std::uint32_t length = 0;  // payload bytes after the header
};

// Checks magic, version, kind and the size bound. Throws ProtocolError.
Header decodeHeader(const std::uint8_t* bytes /* kHeaderSize */);

// Builds one payload; frame() prefixes the header.
class Writer {
public:
    Writer& u32(std::uint32_t v);
    Writer& i32(std::int32_t v);
    // UTF-8 text; invalid sequences are replaced by "?" and the text is cut at kMaxText.
    Writer& text(std::string_view s);
    std::vector<std::uint8_t> frame(Kind kind) const;
    const std::vector<std::uint8_t>& payload() const { return buf_; }

private:
    std::vector<std::uint8_t> buf_;
};

// Reads one payload; every read is bounds-checked and throws ProtocolError.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    explicit Reader(const std::vector<std::uint8_t>& v) : Reader(v.data(), v.size()) {}
    std::uint32_t u32();
    std::int32_t i32();
    // Rejects texts over kMaxText and texts that are not valid UTF-8.
    std::string text();
    // Throws when bytes are left over: a frame must hold exactly its arguments.
    void finish() const;

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// --- Typed messages -------------------------------------------------------

struct Request {
    std::uint32_t id = 0;      // echoed in the response; 0 for none
    std::uint32_t method = 0;  // Method or ControllerMethod
    std::vector<std::uint8_t> args;
};

struct Response {
    std::uint32_t id = 0;
    std::int32_t result = hr::S_OK_;
    std::vector<std::uint8_t> outs;
};

struct Event {
    std::int32_t eType = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0, flags = 0;
    std::string message;
};

std::vector<std::uint8_t> encode(const Request& r);
std::vector<std::uint8_t> encode(const Response& r);
std::vector<std::uint8_t> encode(const Event& e);
Request decodeRequest(const std::uint8_t* payload, std::size_t size);
Response decodeResponse(const std::uint8_t* payload, std::size_t size);
Event decodeEvent(const std::uint8_t* payload, std::size_t size);

// Accumulates bytes from a stream and yields whole frames. Throws ProtocolError
// on a bad header, after which the connection must be closed.
class FrameBuffer {
public:
    void append(const std::uint8_t* data, std::size_t size);
    // The next complete frame's header and payload, if one is there.
    std::optional<std::pair<Header, std::vector<std::uint8_t>>> next();
    std::size_t buffered() const { return buf_.size(); }

private:
    std::vector<std::uint8_t> buf_;
};

}  // namespace door
