#pragma once
// What the online services work with: the settings, the client's message queue
// and the shared upload-cancel flag. Passed in, so tests can use their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/config/CConfig.h"

class CoutboundQueue;
class CServerShared;

namespace net {

struct NetContext {
    // The engine's settings for NetJobs (the main thread's); a job's own copy in a
    // job's context (JobSettings).
    CConfig& config;
    CoutboundQueue& out;
    CServerShared& shared;
    // Length (ms) and frame size of a recording; false when it cannot be read.
    std::function<bool(const std::string&, std::int32_t&, std::int32_t&, std::int32_t&)> videoSize = {};
};

// A job's context: the same queues with a copy of the settings taken when the job
// starts, on the engine's main thread. A reload of the settings (command 53) never
// reaches a running job, and no job thread reads the object the main thread writes.
class JobSettings {
public:
    explicit JobSettings(const NetContext& live)
        : copy_(std::make_unique<CConfig>(live.config)), ctx_{*copy_, live.out, live.shared, live.videoSize} {}
    JobSettings(const JobSettings&) = delete;
    JobSettings& operator=(const JobSettings&) = delete;
    NetContext& ctx() { return ctx_; }

private:
    std::unique_ptr<CConfig> copy_;
    NetContext ctx_;
};

}  // namespace net
