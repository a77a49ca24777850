/*
 * Encodes and decodes the KickStartEngine payload with the door's Writer and Reader, in the same
 * order on both sides. It also collects the caller's set session variables to send.
 */
#include "common/client/ControllerMethods.h"

#include <cstdlib>

#include "common/client/DoorPaths.h"
#include "idl/DoorProtocol.h"

namespace controller {

std::vector<std::uint8_t> encodeArgs(const KickStartArgs& a) {
    door::Writer w;
    w.i32(a.sessionId).u32(static_cast<std::uint32_t>(a.environment.size()));
    for (const auto& [name, value] : a.environment) w.text(name).text(value);
    return w.payload();
}

KickStartArgs decodeKickStartArgs(const std::vector<std::uint8_t>& b) {
    door::Reader r(b);
    KickStartArgs a;
    a.sessionId = r.i32();
    std::uint32_t n = r.u32();
    // The count is checked before any pair is read, so a corrupt count cannot drive a huge loop; n
    // = 65, for example, throws at once.
    if (n > kMaxVariables) throw door::ProtocolError("too many environment variables");
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string name = r.text();
        std::string value = r.text();
        a.environment.emplace_back(std::move(name), std::move(value));
    }
    r.finish();
    return a;
}

KickStartArgs sessionEnvironment(std::int32_t sessionId) {
    KickStartArgs a;
    a.sessionId = sessionId;
    for (const char* name : doors::kSessionVariables)
        if (const char* v = std::getenv(name)) a.environment.emplace_back(name, v);
    return a;
}

}  // namespace controller
