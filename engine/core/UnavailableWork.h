#pragma once
// Stand-ins for work this build cannot do yet. Each says so in the log and tells
// the client the way a real failure would, so nothing ever looks like success.
#include "engine/core/EngineWork.h"

class UnavailableSession : public IRecordingSession {
public:
    void StartCapture(bool paused) override;
    void StopCapture() override;
    void PauseCapture() override;
    void ResumeCapture() override;
    void RestoreCursor() override {}
    void StartVoiceOver() override;
    void StopVoiceOver() override {}
    void PauseVoiceOver() override {}
    void ResumeVoiceOver() override {}
    double GetVoiceOverTime() override { return 0; }
};

class UnavailableJobs : public IEngineJobs {
public:
    void logOn(const std::string& request) override;
    bool startUpload(const std::string& parametersFile) override;
    void startTrim(int startMs, int endMs, const std::string& recording) override;
    bool mergeVoiceOver(const std::string& recording, const ReplayMap& map) override;
    void testMicrophone(int device, int milliseconds, int volume, int sources) override;
    void startUpdateDownload() override;
};
