#pragma once
// The engine's media jobs: the microphone test, trimming and the voice-over merge. The
// online jobs (log-on, uploads, updates) are net::NetJobs, which wraps this.
#include <memory>
#include <string>

#include "engine/core/UnavailableWork.h"
#include "engine/media/CMicrophoneTest.h"
#include "engine/media/CTrimmerThread.h"
#include "engine/media/Mp4Exporter.h"

class EngineJobs : public UnavailableJobs {
public:
    EngineJobs() = default;
    ~EngineJobs() override = default;
    EngineJobs(const EngineJobs&) = delete;
    EngineJobs& operator=(const EngineJobs&) = delete;

    void testMicrophone(int device, int milliseconds, int volume, int sources) override;
    // Starts a trimming thread on the recording into the work file (97 / 21 when done).
    void startTrim(int startMs, int endMs, const std::string& recording) override;
    // Merges the recording's video with the voice-over file into the work file on the
    // calling thread; 102 when done, a warning (33) with the error text when not.
    bool mergeVoiceOver(const std::string& recording, const ReplayMap& map) override;

    // Re-encodes a recording into an MP4 on a thread of its own (116, 117, 118).
    void startExport(const std::string& source, const std::string& target, bool replace) override {
        startExportJob(source, target, replace, 0, 0);
    }
    void startGifExport(const std::string& source, const std::string& target, bool replace, int maxWidth,
                        int frameRate) override {
        startExportJob(source, target, replace, maxWidth, frameRate);
    }
    void startExportJob(const std::string& source, const std::string& target, bool replace, int gifWidth, int gifRate);
    void cancelExport() override;

    // Waits up to timeoutMs for a running trim; true when none is left.
    bool waitTrim(int timeoutMs);

private:
    CMicrophoneTest micTest_;
    std::unique_ptr<CTrimmerThread> trimmer_;
    std::unique_ptr<Mp4ExportJob> exporter_;
};
