#pragma once
// The engine's jobs with the online services plugged in: log-on (command 2),
// uploads (39) and the update check run here; everything else goes on to the
// jobs this wraps (trimming, the microphone test, the voice-over merge).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/EngineWork.h"
#include "engine/net/NetContext.h"
#include "engine/net/NetThread.h"

namespace net {

class NetJobs : public IEngineJobs {
public:
    NetJobs(IEngineJobs& others, NetContext ctx);
    // Stops and joins every job thread (bounded; one that does not end is left).
    ~NetJobs() override;
    NetJobs(const NetJobs&) = delete;
    NetJobs& operator=(const NetJobs&) = delete;

    void logOn(const std::string& request) override;
    bool startUpload(const std::string& parametersFile) override;
    void startUpdateDownload() override;

    void startTrim(int startMs, int endMs, const std::string& recording) override {
        others_.startTrim(startMs, endMs, recording);
    }
    bool mergeVoiceOver(const std::string& recording, const ReplayMap& map) override {
        return others_.mergeVoiceOver(recording, map);
    }
    void testMicrophone(int device, int milliseconds, int volume, int sources) override {
        others_.testMicrophone(device, milliseconds, volume, sources);
    }
    void startExport(const std::string& source, const std::string& target, bool replace) override {
        others_.startExport(source, target, replace);
    }
    void startGifExport(const std::string& source, const std::string& target, bool replace, int maxWidth,
                        int frameRate) override {
        others_.startGifExport(source, target, replace, maxWidth, frameRate);
    }
    void cancelExport() override { others_.cancelExport(); }
    // Stops and joins every job thread; later jobs are refused. The destructor does
    // the same for an engine that never got this far.
    void stopAll() override;

    // True when no job thread is left running within timeoutMs.
    bool waitIdle(int timeoutMs);

private:
    void adopt(std::unique_ptr<NetThread> t);
    void reap();

    IEngineJobs& others_;
    NetContext ctx_;
    std::mutex m_;  // guards threads_ only
    std::vector<std::unique_ptr<NetThread>> threads_;
    std::atomic<std::int64_t> lastUsageReport_{0};
    std::atomic<bool> closing_{false};
};

}  // namespace net
