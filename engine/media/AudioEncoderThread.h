#pragma once
// The voice-over recorder: captures the microphone while the user replays a
// recording and encodes every captured block as one MP3 frame into a sound-only
// FLV beside the work file ("KivexWrk2.flv"). Reports the recorded length once a
// second (68) and the end of the client's time scale (69); obeys pause (7),
// resume (8) and stop (29) from its queue. The recording session owns it and runs
// it on "Audio Encoder Thread".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/media/CWaveAudioMgr.h"
#include "engine/media/RecordingSettings.h"
#include "platform/Event.h"
#include "platform/Timer.h"

class FlashVideoEncoder;

class AudioEncoderThread {
public:
    static constexpr const char* kThreadName = "Audio Encoder Thread";
    static constexpr int kDefaultRate = 15;
    // No tick and no command this long ends the voice-over.
    static constexpr int kSilenceMs = 5000;
    static constexpr int kFirstScaleMark = 60;
    static constexpr int kLongRecordingSeconds = 1200;

    // Status and progress go to the client through outbound.
    explicit AudioEncoderThread(CoutboundQueue& outbound);
    virtual ~AudioEncoderThread();
    AudioEncoderThread(const AudioEncoderThread&) = delete;
    AudioEncoderThread& operator=(const AudioEncoderThread&) = delete;

    // Before the thread starts: the command queue (emptied here).
    void AttachQueue(CcmdQueue* queue);
    // Before the thread starts, on the thread that starts it: the settings the next
    // voice-over records with (a run without them ends with an error).
    void UseSettings(const RecordingSettings& settings) { settings_ = settings; }
    // The thread body: one whole voice-over.
    void run();
    // Any thread, also when not running.
    void stopIt();
    bool IsRunning() const { return running_.load(); }
    // Seconds of sound in the file so far; 0 when no voice-over is being written.
    // Any thread.
    double AudioTime() const { return audioTime_.load(); }
    // The voice-over's time now, in seconds with fractions: where the sound captured
    // at this moment is heard in the voice-over file (the sound still on its way and
    // the encoder's delay counted). Stands still while paused; 0 when no voice-over is
    // being written. Any thread.
    double VoiceOverTime() const;
    // Frames encoded by the loop of the last run (read after it ended).
    int FramesWritten() const { return framesWritten_; }

    // The voice-over file for a work file: "2" before its extension (KivexWrk.flv
    // gives KivexWrk2.flv).
    static std::string VoiceOverPath(const std::string& workFile);

    // Where the time-scale end moves when the recorded length passes it.
    static int NextScaleMark(int mark);

private:
    void processOne();
    void processAll();
    void handle(const cmdData& c);
    // Encodes captured blocks; with untilEmpty it ignores the running flag.
    void feed(bool untilEmpty);
    void encodeBlock(const std::vector<std::uint8_t>& data, unsigned recorded, std::int64_t capturedMicros);
    // The voice-over clock follows pauses: frozen at a pause, moved on by its length at
    // the resume.
    void freezeClock(bool frozen);
    void report();
    long long elapsedMicros() const;
    void post(int code, int p2 = 0, int p3 = 0, int p4 = 0, const std::string& text = {});
    void releaseAfterError();

    CoutboundQueue& outbound_;
    CcmdQueue* queue_ = nullptr;
    std::optional<RecordingSettings> settings_;
    std::atomic<bool> running_{false};
    platform::Event tick_{"AudioEncoderThreadEvent"};
    platform::Timer timer_;

    std::unique_ptr<FlashVideoEncoder> writer_;
    std::int16_t* samples_ = nullptr;  // owned by the writer
    int audioFrameBytes_ = 0;
    std::atomic<double> audioTime_{0};
    double soundDelay_ = 0;       // the encoder's delay, s
    std::int64_t soundFrom_ = 0;  // sound captured before this (steady µs) is left out

    // What VoiceOverTime() reads: file time `clockPosition_` belongs to the sound
    // captured at `clockCaptured_` (steady µs); while frozen, the clock stands at
    // `clockFrozenAt_`.
    mutable std::mutex clockMutex_;
    bool clockLive_ = false;
    double clockPosition_ = 0;
    std::int64_t clockCaptured_ = 0;
    std::int64_t clockFrozenAt_ = -1;

    CWaveAudioMgr wam;

    std::int64_t startTime_ = 0;  // steady clock, microseconds
    bool paused_ = false;
    long long pauseStart_ = -1;
    long long pausedTotal_ = 0;

    int framesWritten_ = 0;
    double lastReport_ = -1;
    int scaleMark_ = kFirstScaleMark;
    double nextLongMark_ = kLongRecordingSeconds;
};
