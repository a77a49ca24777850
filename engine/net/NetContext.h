#pragma once
// What the online services work with: the settings, the client's message queue
// and the shared upload-cancel flag. Passed in, so tests can use their own.
#include <cstdint>
#include <functional>
#include <string>

class CConfig;
class CoutboundQueue;
class CServerShared;

namespace net {

struct NetContext {
    CConfig& config;
    CoutboundQueue& out;
    CServerShared& shared;
    // Length (ms) and frame size of a recording; false when it cannot be read.
    std::function<bool(const std::string&, std::int32_t&, std::int32_t&, std::int32_t&)> videoSize = {};
};

}  // namespace net
