#pragma once
// The desktop's sound beside the microphone: captures the default output's monitor on
// its own stream and thread, in the monitor's own rate and channels, converts it to
// the recording's format (libswresample) and mixes it into the microphone's blocks.
//
// One clock for both: the microphone's blocks keep their sample count and capture
// times, so the encoder places the mix exactly as it placed the microphone alone; the
// desktop's samples go into each block where their own capture times put them. A
// block waits (a little) for the desktop's sound of its time span; a desktop that
// falls silent or goes away leaves silence on its part. Once the microphone has gone
// away, the desktop's sound makes the blocks on its own clock.
//
// Everything but the capture thread runs on the consumer's thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/media/CwaveQueue.h"
#include "platform/AudioSources.h"
#include "platform/AudioTypes.h"

namespace platform {
class AudioCapture;
}
class waveRecorderThread;
struct SwrContext;

class CSoundMixer {
public:
    // A microphone block waits at most this long past its end for the desktop's sound.
    static constexpr std::int64_t kHoldMicros = 300'000;
    // Closer than this, the desktop's sound runs on by sample count (capture times
    // wobble by a few milliseconds; a step in the sound would be heard).
    static constexpr std::int64_t kSlackMicros = 30'000;
    // Desktop sound kept for a microphone that delivers late (a burst source).
    static constexpr int kKeepSeconds = 5;

    // out: the recording's format (16-bit); blockBytes: the microphone's block size;
    // gain: the desktop's level in the mix, 0..65535 (65535 as captured).
    CSoundMixer(const platform::AudioFormat& out, unsigned blockBytes, int gain);
    ~CSoundMixer();
    CSoundMixer(const CSoundMixer&) = delete;
    CSoundMixer& operator=(const CSoundMixer&) = delete;

    // Opens and starts the capture of source. A failure is logged and leaves the
    // desktop silent; the recording goes on.
    void start(const platform::AudioSource& source);
    // Pauses the capture (the stop of a recording: what was captured stays).
    void stop();
    // Ends the capture thread; blocks already captured stay for take().
    void close();
    // Frees every block and sample waiting here.
    void discard();

    // The next block of the mix into out (data sized blockBytes), false when none is
    // due yet. mic: the microphone's blocks; micEnded: its capture has ended;
    // draining: nothing more will come, so nothing waits.
    bool take(CwaveQueue& mic, bool micEnded, bool draining, _waveData& out);

    // The desktop's capture has ended (or never started).
    bool ended() const { return ended_; }
    std::string errorText() const { return errorText_; }
    // Loudest sample of each part in the last block taken (0..32767).
    int micPeak() const { return micPeak_; }
    int desktopPeak() const { return desktopPeak_; }

    // Where the desktop's samples start within a block beginning at blockStart, in
    // samples (positive: later), both times in microseconds; within the slack, 0.
    static long long offsetFrames(double fifoStart, double blockStart, int rate);

private:
    void pull();
    void checkEnded();
    void append(const std::int16_t* samples, std::size_t frames, std::int64_t capturedMicros);
    void appendSilence(std::size_t frames);
    void dropFront(std::size_t frames);
    std::size_t fifoFrames() const { return fifo_.size() / static_cast<std::size_t>(out_.channels); }
    double fifoStart() const;
    void mixInto(_waveData& block);

    platform::AudioFormat out_;
    platform::AudioFormat in_;
    unsigned blockBytes_;
    int gain_;
    std::unique_ptr<CwaveQueue> queue_;
    std::unique_ptr<platform::AudioCapture> capture_;
    std::unique_ptr<waveRecorderThread> thread_;
    struct SwrFree {
        void operator()(SwrContext* s) const;
    };
    std::unique_ptr<SwrContext, SwrFree> swr_;
    std::vector<std::int16_t> converted_;
    // The desktop's sound in the recording's format, with the time after its last sample.
    std::vector<std::int16_t> fifo_;
    double fifoEnd_ = 0;
    bool fifoDated_ = false;
    std::optional<_waveData> held_;
    double lastEnd_ = 0;  // end of the last block handed out
    bool ended_ = false;
    std::string errorText_;
    std::atomic<int> micPeak_{0}, desktopPeak_{0};
};
