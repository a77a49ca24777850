/*
 * Records the voice-over on its own thread. run selects the capture device, opens an encoder
 * beside the recording's work file and starts capture. EncoderLoop then calls back on every timer
 * tick to apply queued pause, resume and stop commands and to feed captured blocks to the encoder.
 * Each block also updates a live clock under clockMutex_, which VoiceOverTime reads from other
 * threads to get the current voice-over time between blocks and during pauses.
 */
#include "engine/media/AudioEncoderThread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/EngineCodes.h"
#include "common/ExceptionText.h"
#include "common/UException.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/media/EncoderLoop.h"
#include "engine/media/FlashVideoEncoder.h"

using namespace codes;

namespace {

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

AudioEncoderThread::AudioEncoderThread(CoutboundQueue& outbound) : outbound_(outbound) {}

AudioEncoderThread::~AudioEncoderThread() {
    // The loop is stopped before samples_ and the writer are released; samples_ came from the
    // writer, so it is cleared before the writer goes.
    stopIt();
    samples_ = nullptr;
    writer_.reset();
}

void AudioEncoderThread::AttachQueue(CcmdQueue* queue) {
    queue_ = queue;
    // Commands left over from an earlier session are dropped so they cannot pause or stop the new
    // one.
    if (queue_) queue_->drain();
}

void AudioEncoderThread::stopIt() {
    // exchange logs the line only once however often stopIt runs; setting the tick event wakes a
    // waiting loop so it sees running_ as false.
    if (running_.exchange(false)) logLine(5, "AudioEncoderThread::stopIt - Stopping loop");
    timer_.disarm();
    tick_.set();
}

std::string AudioEncoderThread::VoiceOverPath(const std::string& workFile) {
    // The merge finds the file by the same rule: "2" before the four-character extension.
    if (workFile.size() < 4) return workFile + "2";
    // rec.flv becomes rec2.flv; a name shorter than four characters, such as ab, just gets the 2
    // appended, giving ab2.
    return workFile.substr(0, workFile.size() - 4) + "2" + workFile.substr(workFile.size() - 4);
}

int AudioEncoderThread::NextScaleMark(int mark) {
    // Marks step by 60 s below 600, by 120 s below 1200 and by 240 s after that: 60 gives 120, 600
    // gives 720 and 1200 gives 1440.
    if (mark >= 1200) return mark + 240;
    if (mark >= 600) return mark + 120;
    return mark + 60;
}

long long AudioEncoderThread::elapsedMicros() const { return nowMicros() - startTime_; }

void AudioEncoderThread::post(int code, int p2, int p3, int p4, const std::string& text) {
    outbound_.post(chan::Main, code, p2, p3, p4, 0, text);
}

void AudioEncoderThread::run() {
    logLine(5, "AudioEncoderThread::run - initializing");
    if (!settings_) {
        // The session hands every voice-over its own copy of the settings.
        post(msg::Status, status::EncoderError, 2, 0, "AudioEncoderThread: Init error: no settings");
        logLine(2, "AudioEncoderThread: Init error: no settings");
        return;
    }
    // The settings are copied and the holder is cleared, so each run uses up its settings and a
    // second run without new ones fails at the check above.
    const RecordingSettings settings = *settings_;
    settings_.reset();
    const int rate = settings.frameRate;
    const int device = settings.device;
    const std::string workFile = settings.workFile;
    // timerfd ticks are as fine as the period asks; there is no timer resolution to raise.
    const int period = std::max(1, static_cast<int>(1000.0 / rate + 0.5));
    timer_.disarm();
    tick_.tryConsume();

    // Every count and clock from the previous voice-over is reset, so VoiceOverTime returns the
    // encoded time of 0 until the first block arrives.
    framesWritten_ = 0;
    paused_ = false;
    pauseStart_ = -1;
    pausedTotal_ = 0;
    audioTime_.store(0);
    {
        std::lock_guard lk(clockMutex_);
        clockLive_ = false;
        clockFrozenAt_ = -1;
    }
    lastReport_ = -1;
    scaleMark_ = kFirstScaleMark;
    nextLongMark_ = kLongRecordingSeconds;
    const std::string path = VoiceOverPath(workFile);

    try {
        if (wam.selectDevice(device) != 1)
            throw UException("AudioEncoderThread::run - wam.selectDevice failed, disabling audio");

        {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
            // A file or link already at the path is removed first; if that fails, the run aborts
            // rather than leave an earlier voice-over there.
            if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
                std::filesystem::remove(path, ec);
                if (ec || std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
                    throw UException("cannot delete the old voice-over file " + path);
            }
        }

        writer_ = std::make_unique<FlashVideoEncoder>();
        try {
            // Beside an MP4 recording the voice-over is AAC, the sound the merged MP4 carries.
            const bool mp4 = std::filesystem::path(path).extension() == ".mp4";
            samples_ = writer_->open_audio(mp4 ? AV_CODEC_ID_AAC : AV_CODEC_ID_MP3, FlashVideoEncoder::kAudioBitRate,
                                           wam.samplesPerSecond(), wam.channels(), audioFrameBytes_);
            if (wam.StartRecording(audioFrameBytes_, settings.volume) != 1) throw UException("audio didn't start.");
        } catch (const std::exception& e) {
            throw UException(std::string("AudioEncoderThread::run - wam.StartRecording failed, disabling audio (") +
                             e.what() + ")");
        }
        writer_->open_flv_file(path);
        post(msg::Status, status::AudioEncoderStarted);

        startTime_ = nowMicros();
        soundFrom_ = startTime_;
        soundDelay_ = writer_->audio_delay();
        // Sound captured before startTime_ is dropped so the file starts from this moment.
        wam.discard();
        logLine(5, "AudioEncoderThread::run - starting loop");
        if (!timer_.armPeriodic(period)) throw UException("cannot start the audio timer");
        running_.store(true);

        bool lossReported = false;
        // The tick callback returns Skip while paused (commands are still handled and captured
        // sound is dropped), End once stopped or when no queue is attached, and Done after feeding
        // and reporting. The outcome's fatal flag and failure text decide the final status below.
        const auto outcome = EncoderLoop::run(
            {"AudioEncoderThread", "No events for 5 seconds. Stopping audio encoder loop.", kSilenceMs, true,
             "the voice-over file no longer takes writes"},
            running_, timer_, {tick_.fd(), true}, queue_, [&] { processOne(); },
            [&] {
                if (paused_) {
                    processAll();
                    wam.discard();
                    return EncoderLoop::Tick::Skip;
                }
                if (!running_.load() || !queue_) return EncoderLoop::Tick::End;
                processAll();
                // A lost capture is reported only once per run; feeding still takes whatever
                // blocks remain.
                if (wam.failed() && !lossReported) {
                    lossReported = true;
                    const std::string why = wam.errorText();
                    logLine(2, "AudioEncoderThread::run - sound capture ended: " + why);
                    post(msg::Warning, 0, 0, 0,
                         "Sound capture stopped (" + why + "); the voice-over ends here.");
                }
                feed(false);
                report();
                return EncoderLoop::Tick::Done;
            },
            [&] { return writer_ && writer_->write_failed(); }, [&] { stopIt(); });
        bool fatal = outcome.fatal;
        std::string lastFailure = outcome.lastFailure;

        // Shutdown: what was captured up to the stop goes into the file, unless it
        // was captured during a pause.
        try {
            // Each shutdown step catches its own exceptions so that one failure cannot keep the
            // file from being closed.
            wam.stop();
        } catch (...) {
            logLine(2, "AudioEncoderThread::run - stopping sound capture: " + exceptionText());
        }
        try {
            // Sound captured during a pause is discarded; otherwise feed(true) drains every
            // buffered block even though running_ may already be false.
            if (paused_)
                wam.discard();
            else
                feed(true);
        } catch (const std::exception& e) {
            // The file still gets closed; the client hears why it ended.
            logLine(2, std::string("AudioEncoderThread: Caught an exception: ") + e.what());
            // The loop's own failure text is kept if it has one; the drain error becomes the
            // reason only when it does not.
            if (!fatal) lastFailure = e.what();
            fatal = true;
        }
        try {
            wam.close(true);
        } catch (...) {
            logLine(2, "AudioEncoderThread::run - closing sound capture: " + exceptionText());
        }
        writer_->close_flv_file();
        stopIt();
        samples_ = nullptr;
        writer_.reset();
        audioTime_.store(0);
        {
            std::lock_guard lk(clockMutex_);
            clockLive_ = false;
        }
        // After the close, so a client that takes the file on hearing this gets all of it.
        if (fatal)
            post(msg::Status, status::EncoderError, 2, 0, "AudioEncoderThread: " + lastFailure);
        else
            post(msg::Status, status::AudioEncoderStopped, 4);
        char total[64];
        std::snprintf(total, sizeof total, "Total frames written: %d", framesWritten_);
        logLine(4, total);
    } catch (...) {
        const std::string text = "AudioEncoderThread: Init error: " + exceptionText();
        post(msg::Status, status::EncoderError, 2, 0, text);
        logLine(2, text);
        releaseAfterError();
        // Nothing was recorded: a voice-over left from an earlier run must not be
        // merged in its place.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    logLine(5, "Exiting from AudioEncoderThread");
}

void AudioEncoderThread::releaseAfterError() {
    // Each release step swallows its own exception so that every step runs, even when capture or
    // the writer was only half set up.
    try {
        wam.stop();
    } catch (...) {
    }
    try {
        wam.close(true);
    } catch (...) {
    }
    if (writer_) {
        try {
            writer_->close_flv_file();
        } catch (...) {
        }
    }
    samples_ = nullptr;
    writer_.reset();
    audioTime_.store(0);
    {
        std::lock_guard lk(clockMutex_);
        clockLive_ = false;
    }
    timer_.disarm();
    running_.store(false);
}

void AudioEncoderThread::processOne() {
    if (!queue_) return;
    cmdData c;
    if (queue_->pop(c)) handle(c);
    // Only one command is handled per wake-up; setting the event again while more are waiting
    // brings the loop back for the rest.
    if (queue_->size() > 0) queue_->event().set();
}

void AudioEncoderThread::processAll() {
    if (!queue_) return;
    // The size is read once, so commands that arrive while these are handled wait for the next
    // tick.
    const std::size_t n = queue_->size();
    cmdData c;
    for (std::size_t i = 0; i < n && queue_->pop(c); ++i) handle(c);
}

void AudioEncoderThread::handle(const cmdData& c) {
    switch (c.command) {
    case icmd::Pause:
        logLine(5, "AudioEncoderThread: Audio Recorder Pause");
        // A second pause keeps the first one's start.
        if (!paused_) pauseStart_ = elapsedMicros();
        paused_ = true;
        // Freezing the live clock at the pause keeps VoiceOverTime still until the resume.
        freezeClock(true);
        break;
    case icmd::Resume:
        logLine(5, "AudioEncoderThread: Audio Recorder Resumed");
        if (paused_) wam.discard();  // captured since the last paused tick
        // Blocks captured before this moment but delivered later are skipped by feed through
        // soundFrom_.
        if (paused_) soundFrom_ = nowMicros();  // and what is still on its way
        paused_ = false;
        freezeClock(false);
        if (pauseStart_ >= 0) {
            pausedTotal_ += elapsedMicros() - pauseStart_;
            pauseStart_ = -1;
        }
        break;
    case icmd::Stop: stopIt(); break;
    default: break;
    }
}

void AudioEncoderThread::feed(bool untilEmpty) {
    if (!writer_ || !samples_ || audioFrameBytes_ <= 0) return;
    std::vector<std::uint8_t> data;
    unsigned capacity = 0, recorded = 0;
    std::int64_t captured = 0;
    const int bytesPerSecond = std::max(1, wam.format().bytesPerSecond());
    // Both modes stop as soon as no block is ready; untilEmpty only keeps the loop going after
    // running_ has turned false.
    while (untilEmpty || running_.load()) {
        if (wam.take(data, capacity, recorded, captured) != 1) break;
        // Captured wholly before the start or during a pause, and only now arrived.
        if (captured > 0 && captured + static_cast<std::int64_t>(recorded) * 1000000 / bytesPerSecond <= soundFrom_)
            continue;
        // At 88200 bytes per second, an 8820-byte block lasts 100000 µs. If it was captured 150000
        // µs before soundFrom_, it ended 50000 µs before and was skipped above. A capture time of
        // 0 or less never causes a skip.
        encodeBlock(data, recorded, captured);
        if (!untilEmpty) ++framesWritten_;
    }
}

void AudioEncoderThread::encodeBlock(const std::vector<std::uint8_t>& data, unsigned recorded,
                                     std::int64_t capturedMicros) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(samples_);
    // At most one frame of bytes is copied and the rest of the frame is zero-filled, so every
    // write is a full audioFrameBytes_ frame.
    const std::size_t n =
        std::min<std::size_t>({data.size(), recorded, static_cast<std::size_t>(audioFrameBytes_)});
    if (n > 0) std::memcpy(bytes, data.data(), n);
    std::memset(bytes + n, 0, static_cast<std::size_t>(audioFrameBytes_) - n);
    writer_->write_audio_frame(samples_);
    audioTime_.store(writer_->audio_time());

    // The frame's padding, if any, is silence heard after this block's sound; the
    // clock goes by the sound itself.
    const int bytesPerSecond = std::max(1, wam.format().bytesPerSecond());
    const double blockSeconds = static_cast<double>(n) / bytesPerSecond;
    // end is the wall time at which the block's sound finishes: its capture time plus its length,
    // or the current time when no capture time came with it.
    const std::int64_t end = (capturedMicros > 0 ? capturedMicros : nowMicros() -
                              static_cast<std::int64_t>(blockSeconds * 1e6)) +
                             static_cast<std::int64_t>(blockSeconds * 1e6);
    std::lock_guard lk(clockMutex_);
    clockLive_ = true;
    // The padding is taken off the position. With 4608-byte frames, 4000 bytes of sound and 88200
    // bytes per second, the 608 silent bytes remove 608/88200 ≈ 0.0069 s from the encoded time
    // plus the encoder's delay.
    clockPosition_ = writer_->audio_time() + soundDelay_ -
                     (static_cast<double>(audioFrameBytes_) - static_cast<double>(n)) / bytesPerSecond;
    clockCaptured_ = end;
}

void AudioEncoderThread::freezeClock(bool frozen) {
    const std::int64_t now = nowMicros();
    std::lock_guard lk(clockMutex_);
    if (frozen && clockFrozenAt_ < 0) {
        clockFrozenAt_ = now;
    } else if (!frozen && clockFrozenAt_ >= 0) {
        // Moving clockCaptured_ forward by the frozen span keeps the pause out of the running
        // time: frozen at 10.0 s and released at 12.5 s shifts it by 2.5 s.
        clockCaptured_ += now - clockFrozenAt_;
        clockFrozenAt_ = -1;
    }
}

double AudioEncoderThread::VoiceOverTime() const {
    std::lock_guard lk(clockMutex_);
    // Before the first block and after the run, the encoded time is returned instead; run sets it
    // to 0 at both points.
    if (!clockLive_) return audioTime_.load();
    const std::int64_t at = clockFrozenAt_ >= 0 ? clockFrozenAt_ : nowMicros();
    // Between blocks the time runs on from the last block's end. While frozen it stops at the
    // freeze time, and it never drops below 0.
    return std::max(0.0, clockPosition_ + static_cast<double>(at - clockCaptured_) / 1e6);
}

void AudioEncoderThread::report() {
    const double t = writer_->audio_time();
    // Positions are posted at most once per second of encoded audio, and a new scale is posted
    // just before the position once t has passed the current mark.
    if (t >= lastReport_ + 1.0) {
        if (t > scaleMark_) {
            scaleMark_ = NextScaleMark(scaleMark_);
            post(msg::VoiceOverScale, scaleMark_);
        }
        lastReport_ = t;
        post(msg::VoiceOverPosition, static_cast<int>(t));
    }
    if (t > nextLongMark_) {
        nextLongMark_ += kLongRecordingSeconds;
        // Each time t passes another multiple of kLongRecordingSeconds, the client is sent the
        // length in whole minutes.
        post(msg::Status, status::RecordingTimeNotice, static_cast<int>(t) / 60);
    }
}
