/*
 * Builds and parses the wire frames: a 12-byte little-endian header (magic u32, version u16, kind
 * u16, payload length u32) followed by the payload. Writer appends fields to a payload buffer, and
 * Reader consumes them with a bounds check on each read, throwing ProtocolError. Request and
 * Response payloads start with two fixed words, after which the caller's already-encoded argument
 * bytes are appended raw. Event payloads are six i32 values and one text. FrameBuffer collects
 * stream bytes and hands out a frame only once its header and whole payload are present.
 */
#include "idl/DoorProtocol.h"

#include <cstring>

#include "platform/Text.h"

namespace door {

namespace {

// Low byte first: 0x01020304 is written as 04 03 02 01.
void putU32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putU16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The caller must guarantee that four bytes are readable at p.
std::uint32_t getU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t getU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The magic sits at offset 0, the version at 4, the kind at 6 and the length at 8, for kHeaderSize
// 12. The sender enforces the same kMaxPayload that decodeHeader checks on receipt, so an oversize
// frame fails here rather than at the peer.
std::vector<std::uint8_t> withHeader(Kind kind, const std::vector<std::uint8_t>& payload) {
    if (payload.size() > kMaxPayload) throw ProtocolError("frame too large to send");
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + payload.size());
    putU32(out, kMagic);
    putU16(out, kVersion);
    putU16(out, static_cast<std::uint16_t>(kind));
    putU32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

// Needs kHeaderSize readable bytes. Only kinds 1 to 3 are accepted, matching the Kind enum.
Header decodeHeader(const std::uint8_t* b) {
    if (getU32(b) != kMagic) throw ProtocolError("not a Lumora door frame (bad magic)");
    if (getU16(b + 4) != kVersion)
        throw ProtocolError("unsupported door protocol version " + std::to_string(getU16(b + 4)));
    const std::uint16_t kind = getU16(b + 6);
    if (kind < 1 || kind > 3) throw ProtocolError("unknown frame kind " + std::to_string(kind));
    const std::uint32_t len = getU32(b + 8);
    if (len > kMaxPayload)
        throw ProtocolError("frame length " + std::to_string(len) + " exceeds the limit");
    return Header{static_cast<Kind>(kind), len};
}

Writer& Writer::u32(std::uint32_t v) {
    putU32(buf_, v);
    return *this;
}

// Sent as its two's-complement bits: -1 goes out as FF FF FF FF.
Writer& Writer::i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }

Writer& Writer::text(std::string_view s) {
    std::string clean = platform::sanitizeUtf8(s.substr(0, kMaxText));
    // The sanitizer may grow the text (one "?" per bad byte stays one byte) but
    // a cut in the middle of a character must not push it past the bound.
    while (clean.size() > kMaxText) clean.pop_back();
    // Sanitizes again, because the bytes trimmed above may have split a multi-byte character.
    clean = platform::sanitizeUtf8(clean);
    // A u32 byte count followed by the raw bytes, with no terminator.
    putU32(buf_, static_cast<std::uint32_t>(clean.size()));
    buf_.insert(buf_.end(), clean.begin(), clean.end());
    return *this;
}

std::vector<std::uint8_t> Writer::frame(Kind kind) const { return withHeader(kind, buf_); }

std::uint32_t Reader::u32() {
    if (end_ - p_ < 4) throw ProtocolError("frame truncated");
    std::uint32_t v = getU32(p_);
    p_ += 4;
    return v;
}

std::int32_t Reader::i32() { return static_cast<std::int32_t>(u32()); }

std::string Reader::text() {
    const std::uint32_t len = u32();
    // The length is checked against kMaxText before it is checked against the remaining bytes.
    if (len > kMaxText) throw ProtocolError("text too long");
    if (static_cast<std::size_t>(end_ - p_) < len) throw ProtocolError("frame truncated");
    std::string s(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    // The text counts as valid only if sanitizing leaves it unchanged.
    if (platform::sanitizeUtf8(s) != s) throw ProtocolError("text is not valid UTF-8");
    return s;
}

void Reader::finish() const {
    if (p_ != end_) throw ProtocolError("unexpected bytes after the arguments");
}

std::vector<std::uint8_t> encode(const Request& r) {
    Writer w;
    // The id and method fill the first 8 bytes, and args follow them unchanged.
    w.u32(r.id).u32(r.method);
    std::vector<std::uint8_t> payload = w.payload();
    payload.insert(payload.end(), r.args.begin(), r.args.end());
    return withHeader(Kind::Request, payload);
}

std::vector<std::uint8_t> encode(const Response& r) {
    Writer w;
    w.u32(r.id).i32(r.result);
    std::vector<std::uint8_t> payload = w.payload();
    payload.insert(payload.end(), r.outs.begin(), r.outs.end());
    return withHeader(Kind::Response, payload);
}

std::vector<std::uint8_t> encode(const Event& e) {
    Writer w;
    w.i32(e.eType).i32(e.p1).i32(e.p2).i32(e.p3).i32(e.p4).i32(e.flags).text(e.message);
    return w.frame(Kind::Event);
}

// Only the 8 fixed bytes go through the Reader. Every byte after offset 8 becomes args, so
// finish() is not called here.
Request decodeRequest(const std::uint8_t* payload, std::size_t size) {
    Reader r(payload, size);
    Request out;
    out.id = r.u32();
    out.method = r.u32();
    out.args.assign(payload + 8, payload + size);
    return out;
}

Response decodeResponse(const std::uint8_t* payload, std::size_t size) {
    Reader r(payload, size);
    Response out;
    out.id = r.u32();
    out.result = r.i32();
    out.outs.assign(payload + 8, payload + size);
    return out;
}

// finish() makes an Event fit its payload exactly: bytes after the message throw.
Event decodeEvent(const std::uint8_t* payload, std::size_t size) {
    Reader r(payload, size);
    Event e;
    e.eType = r.i32();
    e.p1 = r.i32();
    e.p2 = r.i32();
    e.p3 = r.i32();
    e.p4 = r.i32();
    e.flags = r.i32();
    e.message = r.text();
    r.finish();
    return e;
}

void FrameBuffer::append(const std::uint8_t* data, std::size_t size) {
    buf_.insert(buf_.end(), data, data + size);
}

// The header is validated on every call as soon as 12 bytes are buffered, so a bad header throws
// before its payload arrives. Example: with 20 bytes buffered and h.length 10, 22 bytes are
// needed, so the result is nullopt.
std::optional<std::pair<Header, std::vector<std::uint8_t>>> FrameBuffer::next() {
    if (buf_.size() < kHeaderSize) return std::nullopt;
    Header h = decodeHeader(buf_.data());
    if (buf_.size() < kHeaderSize + h.length) return std::nullopt;
    std::vector<std::uint8_t> payload(buf_.begin() + kHeaderSize,
                                      buf_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + h.length));
    // Drops only this frame, so the bytes of a following frame stay at the front for the next
    // call.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + h.length));
    return std::make_pair(h, std::move(payload));
}

}  // namespace door
