#pragma once
// The engine's recording session: chooses and owns the frame source, prepares the
// desktop, attaches the frame buffer to the encoder thread and runs it with the
// input hooks, and puts the display back when the recording stops. Created once by
// the command processor and kept for the engine's life.
#include <memory>

#include "engine/core/EngineWork.h"
#include "engine/media/RecordingDeps.h"

class CcmdQueue;

namespace rfb {

class RfbView : public IRecordingSession {
public:
    // How long a stop waits for the encoder thread.
    static constexpr int kJoinMs = 15000;

    // Everything the session tells the client goes through deps.outbound; it reads
    // the settings on the calling (main) thread and hands each recording a copy.
    RfbView(CcmdQueue& encoderQueue, CcmdQueue& voiceOverQueue, const RecordingDeps& deps);
    ~RfbView() override;
    RfbView(const RfbView&) = delete;
    RfbView& operator=(const RfbView&) = delete;


    void StartCapture(bool paused) override;
    void StopCapture() override;
    void PauseCapture() override;
    void ResumeCapture() override;
    void RestoreCursor() override;
    void StartVoiceOver() override;
    void StopVoiceOver() override;
    void PauseVoiceOver() override;
    void ResumeVoiceOver() override;
    double GetVoiceOverTime() override;
    // Makes the frame source again when frameMode changed; tells the overlay (1 / 53).
    void RefreshFrameSource();

    bool Stopped() const;

private:
    // Everything the encoder thread may still touch after a stop gave up waiting
    // for it lives here, shared with that thread.
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace rfb
