#pragma once
// The work the command processor hands off: the recording session and the long
// jobs that run on threads of their own. The processor only decides; these do.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CcmdQueue;

// Pause/resume points of a replay: (voice-over time in seconds, fractions kept,
// 0 paused / 1 resumed).
using ReplayMap = std::vector<std::pair<double, int>>;

class IRecordingSession {
public:
    virtual ~IRecordingSession() = default;
    virtual void StartCapture(bool paused) = 0;
    virtual void StopCapture() = 0;
    virtual void PauseCapture() = 0;
    virtual void ResumeCapture() = 0;
    virtual void RestoreCursor() = 0;
    virtual void StartVoiceOver() = 0;
    virtual void StopVoiceOver() = 0;
    virtual void PauseVoiceOver() = 0;
    virtual void ResumeVoiceOver() = 0;
    // Seconds of voice-over recorded so far (with fractions), 0 when none is being
    // recorded.
    virtual double GetVoiceOverTime() = 0;
};

class IEngineJobs {
public:
    virtual ~IEngineJobs() = default;
    virtual void logOn(const std::string& request) = 0;
    // False when the upload worker could not be started.
    virtual bool startUpload(const std::string& parametersFile) = 0;
    virtual void startTrim(int startMs, int endMs, const std::string& recording) = 0;
    // Merges the replayed recording's video with the voice-over; false on failure.
    virtual bool mergeVoiceOver(const std::string& recording, const ReplayMap& map) = 0;
    virtual void testMicrophone(int device, int milliseconds, int volume, int sources) = 0;
    virtual void startUpdateDownload() = 0;
    // Re-encodes a recording into an MP4 on a thread of its own (116 progress, 117 done,
    // 118 failed or cancelled). The default says the export is not available (118).
    virtual void startExport(const std::string& source, const std::string& target, bool replace);
    // The same into an animated GIF no wider than maxWidth at frameRate (0: defaults).
    virtual void startGifExport(const std::string& source, const std::string& target, bool replace, int maxWidth,
                                int frameRate) {
        (void)maxWidth;
        (void)frameRate;
        startExport(source, target, replace);
    }
    virtual void cancelExport() {}
    // Ends the running jobs while the client can still be told how they ended; called
    // once the command loop is over and before the outbound thread stops.
    virtual void stopAll() {}
};

// Builds the session on the processor's queues; it may carry what the session works with.
using SessionFactory =
    std::function<std::unique_ptr<IRecordingSession>(CcmdQueue& encoderQueue, CcmdQueue& voiceOverQueue)>;
