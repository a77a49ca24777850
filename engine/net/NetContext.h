#pragma once
// What the online services work with: the settings, the client's message queue
// and the shared upload-cancel flag. Passed in, so tests can use their own.
class CConfig;
class CoutboundQueue;
class CServerShared;

namespace net {

struct NetContext {
    CConfig& config;
    CoutboundQueue& out;
    CServerShared& shared;
};

}  // namespace net
