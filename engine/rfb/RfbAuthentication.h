#pragma once
// VNC authentication: the server's 16-byte challenge, DES-encrypted with the
// password as key, is the answer.
#include <cstdint>
#include <string>

namespace rfb {

class RfbAuthentication {
public:
    static constexpr std::size_t kChallengeSize = 16;
    // Replaces the challenge with the answer. Only the password's first eight
    // bytes count; shorter ones are padded with zero bytes.
    static void Encrypt(const std::string& password, std::uint8_t challenge[kChallengeSize]);
};

}  // namespace rfb
