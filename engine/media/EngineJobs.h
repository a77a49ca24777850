#pragma once
// The engine's long jobs as this build has them: the microphone test runs; the
// others (log-on, uploads, trimming, merging, updates) still answer "unavailable".
#include "engine/core/UnavailableWork.h"
#include "engine/media/CMicrophoneTest.h"

class EngineJobs : public UnavailableJobs {
public:
    EngineJobs() = default;
    ~EngineJobs() override = default;
    EngineJobs(const EngineJobs&) = delete;
    EngineJobs& operator=(const EngineJobs&) = delete;

    void testMicrophone(int device, int milliseconds, int volume) override;

private:
    CMicrophoneTest micTest_;
};
