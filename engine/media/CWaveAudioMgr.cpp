#include "engine/media/CWaveAudioMgr.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/UException.h"
#include "common/config/CConfig.h"
#include "common/log/Log.h"
#include "engine/media/CSoundMixer.h"
#include "engine/media/CWavePlayerThread.h"
#include "engine/media/WaveResult.h"
#include "engine/media/waveRecorderThread.h"
#include "platform/AudioCapture.h"
#include "platform/AudioPlayback.h"

namespace {

// The device's preferred formats, best first: 22.05 kHz is enough for speech and
// keeps files small; 8-bit and 44.1 kHz only when nothing better is taken.
constexpr platform::AudioFormat kFormatOrder[] = {
    {1, 16, 22050}, {2, 16, 22050}, {1, 8, 22050}, {2, 8, 22050},
    {1, 16, 11025}, {2, 16, 11025}, {1, 8, 11025}, {2, 8, 11025},
    {1, 16, 44100}, {2, 16, 44100}, {1, 8, 44100}, {2, 8, 44100},
};

// Waiting for a new thread to say it runs: 10 ms polls, as a bound 5 s.
constexpr int kStartPollMs = 10;
constexpr int kStartPolls = 500;
// A thread that still runs after the close requests: 9 requests 100 ms apart.
constexpr int kClosePosts = 9;
constexpr int kClosePostMs = 100;
// At most this much sound in one block: larger requests are caller errors and would
// make the server hold minutes of sound for us.
constexpr int kMaxBlockSeconds = 1;

template <typename Thread>
void waitStarted(const Thread& t) {
    for (int i = 0; i < kStartPolls && !t.started(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStartPollMs));
}

}  // namespace

CWaveAudioMgr::CWaveAudioMgr() = default;

CWaveAudioMgr::~CWaveAudioMgr() {
    try {
        stopPlayback();
        if (capture_ || recorder_) close(true);
    } catch (...) {
        // A destructor never throws; close() logs what went wrong.
    }
}

std::vector<platform::AudioSource> CWaveAudioMgr::deviceList() {
    std::vector<platform::AudioSource> list;
    waveReport(platform::listAudioSources(list), " (b)");
    return list;
}

bool CWaveAudioMgr::chooseFormat(bool (*accepts)(const platform::AudioFormat&),
                                 platform::AudioFormat& out) {
    for (const auto& f : kFormatOrder) {
        if (accepts(f)) {
            out = f;
            return true;
        }
    }
    return false;
}

unsigned CWaveAudioMgr::bufferSizeFor(const platform::AudioFormat& format, unsigned requested) {
    const unsigned align = static_cast<unsigned>(format.blockAlign());
    if (align == 0) return 0;
    unsigned size = requested ? requested : static_cast<unsigned>(format.bytesPerSecond()) / 15;
    // Whole sample frames only: a block never splits a sample.
    return (size + align - 1) / align * align;
}

void CWaveAudioMgr::setSources(Sources sources, int desktopVolume) {
    sources_ = sources;
    desktopVolume_ = std::clamp(desktopVolume, 0, 65535);
}

CWaveAudioMgr::Sources CWaveAudioMgr::sourcesFor(const std::string& setting) {
    if (setting == "desktop") return Sources::Desktop;
    if (setting == "both") return Sources::Both;
    return Sources::Mic;
}

int CWaveAudioMgr::selectDevice(int deviceIndex) {
    if (deviceIndex == -1) deviceIndex = CConfig::instance().recordingDeviceIndex;
    platform::AudioSource source;
    platform::AudioStatus s;
    if (sources_ == Sources::Desktop) {
        s = platform::findDesktopSource(source);
    } else {
        s = platform::findAudioSource(deviceIndex, source);
        desktop_ = {};
        if (sources_ == Sources::Both) {
            const platform::AudioStatus d = platform::findDesktopSource(desktop_);
            if (!d.ok()) {
                desktop_ = {};
                logLine(2, "No desktop sound to record (" + waveResultText(d.number()) +
                               "); recording the microphone only");
            } else if (!s.ok()) {
                // Without a microphone, the desktop's sound alone.
                logLine(2, "No microphone to record (" + waveResultText(s.number()) +
                               "); recording the desktop sound only");
                sources_ = Sources::Desktop;
                source = desktop_;
                desktop_ = {};
                s = {};
            }
        }
    }
    if (!s.ok()) {
        waveReport(s, " (b)");
        return 0;
    }
    platform::AudioFormat f;
    if (!chooseFormat(&platform::audioFormatAccepted, f)) return 0;
    deviceIndex_ = deviceIndex;
    source_ = std::move(source);
    format_ = f;
    return 1;
}

int CWaveAudioMgr::StartRecording(int bufferSize, int volume) {
    logLine(5, "Starting wave audio");
    if (format_.bitsPerSample == 0) {
        const int r = selectDevice(-1);
        if (r != 1) {
            logLine(2, "Unable to find audio input device");
            return r;
        }
    }
    // A second start replaces the first capture.
    if (capture_ || recorder_) close(true);
    mixer_.reset();
    failedText_.clear();
    draining_ = false;
    micLossLogged_ = false;
    micPeak_ = desktopPeak_ = 0;

    if (bufferSize < 0 || bufferSize > format_.bytesPerSecond() * kMaxBlockSeconds)
        waveCheck(static_cast<unsigned>(platform::AudioResult::InvalidParameter));

    queue_ = std::make_unique<CwaveQueue>();
    recorder_ = std::make_unique<waveRecorderThread>();
    recorder_->start();
    waitStarted(*recorder_);

    bufferSize_ = bufferSizeFor(format_, static_cast<unsigned>(bufferSize));
    logLine(5, "Audio init: channels=" + std::to_string(format_.channels) +
                   "; samples/s=" + std::to_string(format_.samplesPerSecond) +
                   "; bits/sample=" + std::to_string(format_.bitsPerSample) +
                   "; buffersize=" + std::to_string(bufferSize_));

    capture_ = std::make_unique<platform::AudioCapture>();
    // Pinned beside the desktop's sound (and the desktop's monitor itself): a source
    // that goes is not replaced by whatever the server would move the stream to,
    // which may be the desktop's monitor, recorded already. Its part goes silent.
    platform::AudioStatus s =
        capture_->open(source_.name, format_, bufferSize_, kDeviceBuffers, sources_ != Sources::Mic);
    if (!s.ok()) {
        // The thread never got a stream: end it before the stream object goes.
        recorder_.reset();
        capture_.reset();
        waveCheck(s);
    }
    logLine(4, "Wave recording device successfully opened");
    recorder_->init(queue_.get(), bufferSize_, capture_.get());

    setVolume(volume);

    s = capture_->start();
    if (!s.ok()) {
        recorder_.reset();
        capture_.reset();
        waveCheck(s);
    }
    if (sources_ == Sources::Both && !desktop_.name.empty()) {
        mixer_ = std::make_unique<CSoundMixer>(format_, bufferSize_, desktopVolume_);
        mixer_->start(desktop_);
    }
    recording_ = true;
    return 1;
}

void CWaveAudioMgr::setVolume(int volume) {
    // The desktop's level is ours to set (in the samples); the output's monitor
    // volume belongs to the user's mixer.
    if (sources_ == Sources::Desktop) return;
    if (volume <= 0) volume = CConfig::instance().volume;
    if (volume < 0) volume = 0;
    if (volume > 65535) volume = 65535;
    // Silent by design: a source without a volume control still records.
    (void)platform::setSourceVolume(source_.name, static_cast<unsigned>(volume));
}

void CWaveAudioMgr::stop() {
    logLine(5, "Stopping wave audio device");
    // Nothing open, or the server already gone (failed() tells): nothing to stop.
    if (mixer_) mixer_->stop();
    if (!capture_ || micFailed()) return;
    waveCheck(capture_->stop());
}

void CWaveAudioMgr::close(bool discardQueued) {
    logLine(5, "Closing audio recording");
    if (recorder_) recorder_->setStopping();
    if (mixer_) mixer_->stop();
    if (capture_ && !micFailed()) waveReport(capture_->stop(), " (g)");
    if (recorder_) {
        // The stopped stream hands out its short block, then the thread ends.
        for (int i = 0; i < kClosePosts; ++i) {
            recorder_->requestStop();
            if (recorder_->join(kClosePostMs)) break;
        }
        // Closing the stream ends any read still waiting, so the join is short.
        if (!recorder_->exited() && capture_) capture_->close();
        failedText_ = recorder_->failed() ? recorder_->errorText() : std::string();
        recorder_.reset();
    }
    if (mixer_) mixer_->close();
    draining_ = true;
    if (discardQueued) {
        discard();
        queue_.reset();
        mixer_.reset();
    }
    if (capture_) {
        capture_->close();
        capture_.reset();
        logLine(5, "Wave audio device closed");
    }
    recording_ = false;
    logLine(5, "Wave stop complete");
}

int CWaveAudioMgr::take(std::vector<std::uint8_t>& data, unsigned& capacity, unsigned& recorded) {
    std::int64_t ignored = 0;
    return take(data, capacity, recorded, ignored);
}

int CWaveAudioMgr::take(std::vector<std::uint8_t>& data, unsigned& capacity, unsigned& recorded,
                        std::int64_t& capturedMicros) {
    _waveData item;
    bool got = false;
    if (queue_ && mixer_) {
        if (micFailed() && !micLossLogged_) {
            micLossLogged_ = true;
            logLine(2, "CWaveAudioMgr: microphone capture ended (" + errorText() +
                           "); the desktop sound goes on");
        }
        got = mixer_->take(*queue_, micFailed(), draining_, item);
        if (got) {
            micPeak_ = std::max(micPeak_, mixer_->micPeak());
            desktopPeak_ = std::max(desktopPeak_, mixer_->desktopPeak());
        }
    } else if (queue_) {
        got = queue_->pop(item);
        if (got) {
            int peak = 0;
            if (format_.bitsPerSample == 16) {
                const auto* p = reinterpret_cast<const std::int16_t*>(item.data.data());
                const std::size_t n = std::min<std::size_t>(item.recorded, item.data.size()) / 2;
                for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(p[i])));
                // The desktop's level applies to the samples themselves.
                if (sources_ == Sources::Desktop && desktopVolume_ < 65535) {
                    auto* w = reinterpret_cast<std::int16_t*>(item.data.data());
                    for (std::size_t i = 0; i < n; ++i)
                        w[i] = static_cast<std::int16_t>(static_cast<long>(w[i]) * desktopVolume_ / 65535);
                    peak = static_cast<int>(static_cast<long>(peak) * desktopVolume_ / 65535);
                }
            }
            int& kept = sources_ == Sources::Desktop ? desktopPeak_ : micPeak_;
            kept = std::max(kept, std::min(peak, 32767));
        }
    }
    if (!got) {
        data.clear();
        capacity = recorded = 0;
        capturedMicros = 0;
        return 0;
    }
    data = std::move(item.data);
    capacity = item.capacity;
    recorded = item.recorded;
    capturedMicros = item.capturedMicros;
    return 1;
}

void CWaveAudioMgr::discard() {
    if (queue_) queue_->drain();
    if (mixer_) mixer_->discard();
}

std::size_t CWaveAudioMgr::queued() const { return queue_ ? queue_->size() : 0; }

bool CWaveAudioMgr::micFailed() const {
    return recorder_ ? recorder_->failed() : !failedText_.empty();
}

bool CWaveAudioMgr::failed() const {
    // With both sources, the recording's sound goes on while one of them does.
    if (mixer_ && !mixer_->ended()) return false;
    return micFailed();
}

void CWaveAudioMgr::takePeaks(int& mic, int& desktop) {
    mic = sources_ == Sources::Desktop ? -1 : micPeak_;
    desktop = sources_ == Sources::Desktop || mixer_ ? desktopPeak_ : -1;
    micPeak_ = desktopPeak_ = 0;
}

std::string CWaveAudioMgr::errorText() const {
    return recorder_ ? recorder_->errorText() : failedText_;
}

// A recorder that failed is not recording, also in the moment before its thread has ended.
bool CWaveAudioMgr::isRecording() const {
    return recording_ && recorder_ && !recorder_->failed() && !recorder_->exited();
}

void CWaveAudioMgr::startPlayback() {
    logLine(5, "Starting wave playback");
    stopPlayback();
    if (format_.bitsPerSample == 0)
        waveCheck(static_cast<unsigned>(platform::AudioResult::InvalidHandle));
    playback_ = std::make_unique<platform::AudioPlayback>();
    player_ = std::make_unique<CWavePlayerThread>(*playback_);
    player_->start();
    waitStarted(*player_);
    const platform::AudioStatus s = playback_->open(format_);
    if (!s.ok()) {
        player_.reset();
        playback_.reset();
        waveCheck(s);
    }
    logLine(5, "Wave recording device successfully opened");
}

void CWaveAudioMgr::playBlock(std::vector<std::uint8_t> block, bool first, bool last) {
    logLine(5, "Preparing header");
    if (!player_ || block.empty()) {
        waveReport(static_cast<unsigned>(player_ ? platform::AudioResult::InvalidParameter
                                                 : platform::AudioResult::InvalidHandle),
                   " (x)");
        return;
    }
    logLine(5, "Writing buffer to wave API");
    player_->play(std::move(block), first, last);
}

void CWaveAudioMgr::stopPlayback() {
    if (!player_) return;
    // What was handed over is nearly always played by now; give it a moment rather
    // than cut the end of the sound off.
    player_->waitIdle(kClosePosts * kClosePostMs);
    for (int i = 0; i < kClosePosts; ++i) {
        player_->requestStop();
        if (player_->join(kClosePostMs)) break;
    }
    if (!player_->exited()) playback_->close();
    lastPlayed_ = player_->blocksPlayed();
    player_.reset();
    if (playback_->isOpen()) (void)playback_->flush();
    playback_->close();
    playback_.reset();
}

unsigned CWaveAudioMgr::blocksPlayed() const {
    return player_ ? player_->blocksPlayed() : lastPlayed_;
}
