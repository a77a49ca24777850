/*
 * Reads the HTTP client's values from the environment; each replaces its default only when it is
 * set and valid.
 */
#include "engine/net/NetSettings.h"

#include <cstdlib>
#include <string>

namespace net {

namespace {

// A positive number of milliseconds, else the default stays.
bool readMs(const char* name, long& out) {
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // The whole text must be a number: "1500" gives 1500, while "15s", "0" and "-3" keep the
    // default.
    if (*end != '\0' || n <= 0) return false;
    out = n;
    return true;
}

}  // namespace

NetSettings NetSettings::fromEnvironment() {
    NetSettings s;
    bool any = readMs("LUMORA_HTTP_CONNECT_TIMEOUT_MS", s.connectTimeoutMs);
    // The call comes before || any, so every variable is read even after an earlier one matched.
    any = readMs("LUMORA_HTTP_SEND_TIMEOUT_MS", s.sendTimeoutMs) || any;
    any = readMs("LUMORA_HTTP_RECEIVE_TIMEOUT_MS", s.receiveTimeoutMs) || any;
    // Left out of any, so this limit alone never sets overridden.
    readMs("LUMORA_HTTP_EXCHANGE_TIMEOUT_MS", s.exchangeTimeoutMs);
    if (const char* ca = std::getenv("LUMORA_HTTP_CA_FILE"); ca && *ca) {
        s.caFile = ca;
        any = true;
    }
    s.overridden = any;
    return s;
}

}  // namespace net
