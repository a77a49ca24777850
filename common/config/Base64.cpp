/*
 * Standard base64 with '=' padding. encode packs each three bytes into four six-bit indexes, pads
 * the last group, and only then splits the text into lines. decode gathers six bits per character
 * and emits a byte whenever eight are ready. It rejects characters outside the alphabet, letters
 * after padding, and output beyond maxBytes.
 */
#include "common/config/Base64.h"

namespace base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for anything outside the alphabet; the caller handles '=' and white space before
// asking.
int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string encode(const std::string& bytes, std::size_t lineLength) {
    std::string flat;
    flat.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The bound keeps whole three-byte groups; for example, 5 bytes run the loop once and leave 2
    // for the tail.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        flat += kAlphabet[v >> 18 & 63];
        flat += kAlphabet[v >> 12 & 63];
        flat += kAlphabet[v >> 6 & 63];
        flat += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        const bool two = i + 1 < bytes.size();
        if (two) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        flat += kAlphabet[v >> 18 & 63];
        flat += kAlphabet[v >> 12 & 63];
        // One leftover byte gives two characters plus "=="; two give three plus "=". For example,
        // "M" encodes as "TQ==".
        flat += two ? kAlphabet[v >> 6 & 63] : '=';
        flat += '=';
    }
    // Line breaks are added only when the text is longer than one line, and CR LF goes between
    // lines, never after the last.
    if (lineLength == 0 || flat.size() <= lineLength) return flat;
    std::string out;
    for (std::size_t pos = 0; pos < flat.size(); pos += lineLength) {
        if (pos > 0) out += "\r\n";
        out.append(flat, pos, lineLength);
    }
    return out;
}

std::optional<std::string> decode(const std::string& text, std::size_t maxBytes) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    int padding = 0;
    for (char c : text) {
        if (isSpace(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = value(c);
        if (v < 0 || padding > 0) return std::nullopt;
        // Only the low 24 bits are kept, which is safe because at most 12 pending bits are ever
        // needed.
        acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The limit is checked before each byte is appended, so maxBytes itself is still
            // allowed.
            if (out.size() >= maxBytes) return std::nullopt;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // More than two '=' fail. So do six or more leftover bits, as five characters leave. The
    // amount of padding is not matched to the group length.
    if (padding > 2 || bits >= 6) return std::nullopt;
    return out;
}

}  // namespace base64
