/*
 * Computes MD5 and SHA-256 digests with Nettle and returns them as lowercase hexadecimal text. The
 * file variant reads in fixed chunks, so memory use stays at one chunk whatever the file size.
 */
#include "platform/Digest.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <fstream>
#include <vector>

namespace platform {

namespace {

// Each byte becomes two characters, high nibble first, so 0xA5 gives "a5" and the result is always
// 2 * n long.
std::string hex(const std::uint8_t* d, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// Large enough that hashing an installer is dominated by the hash itself.
constexpr std::size_t kFileChunk = 1 << 16;

}  // namespace

std::string md5Hex(std::string_view data) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
    std::uint8_t d[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof d, d);
    return hex(d, sizeof d);
}

std::string sha256Hex(std::string_view data) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
    std::uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof d, d);
    return hex(d, sizeof d);
}

std::string sha256FileHex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::vector<char> buf(kFileChunk);
    // The final read usually comes up short and sets failbit, but gcount still reports the bytes
    // it got, so they are hashed before the loop ends.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n) sha256_update(&ctx, n, reinterpret_cast<const std::uint8_t*>(buf.data()));
    }
    // Only bad() means a real read error; eof and fail are the normal end here.
    if (in.bad()) return {};
    std::uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof d, d);
    return hex(d, sizeof d);
}

}  // namespace platform
