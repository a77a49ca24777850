#pragma once
// Argument layouts of the controller's door (holvan):
//   KickStartEngine (101): i32 sessionID, u32 count, then count pairs of texts
//                          (name, value) — the caller's graphical-session
//                          variables; no outs.
//   StopService (102):     no arguments, no outs.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace controller {

struct KickStartArgs {
    std::int32_t sessionId = 0;
    std::vector<std::pair<std::string, std::string>> environment;
};

// More than this many variables is not a session environment but a broken caller.
constexpr std::uint32_t kMaxVariables = 64;

std::vector<std::uint8_t> encodeArgs(const KickStartArgs& a);
// Throws door::ProtocolError on a malformed payload.
KickStartArgs decodeKickStartArgs(const std::vector<std::uint8_t>& b);

// The caller's own values of the session variables that are set.
KickStartArgs sessionEnvironment(std::int32_t sessionId = 0);

}  // namespace controller
