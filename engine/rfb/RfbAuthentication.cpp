#include "engine/rfb/RfbAuthentication.h"

#include <nettle/des.h>

#include <cstring>

namespace rfb {

namespace {

// VNC feeds each key byte into DES with its bits in the opposite order.
std::uint8_t mirrored(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r = static_cast<std::uint8_t>(r | (0x80u >> i));
    return r;
}

}  // namespace

void RfbAuthentication::Encrypt(const std::string& password, std::uint8_t challenge[kChallengeSize]) {
    std::uint8_t key[DES_KEY_SIZE] = {};
    for (std::size_t i = 0; i < DES_KEY_SIZE && i < password.size(); ++i)
        key[i] = mirrored(static_cast<std::uint8_t>(password[i]));
    des_ctx ctx;
    // Weak keys (an empty password gives one) are still keys to VNC; nettle only warns.
    (void)des_set_key(&ctx, key);
    std::uint8_t out[kChallengeSize];
    des_encrypt(&ctx, kChallengeSize, out, challenge);  // ECB, both halves
    std::memcpy(challenge, out, kChallengeSize);
    std::memset(key, 0, sizeof key);
    std::memset(&ctx, 0, sizeof ctx);
}

}  // namespace rfb
