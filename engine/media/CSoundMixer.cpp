/*
 * Records the desktop's sound on its own recorder thread and mixes it into the microphone's blocks
 * by capture time. start() opens the desktop stream and a resampler to the recording's format.
 * pull() passes each captured block through append(), which converts it, applies the gain and
 * keeps it in fifo_, a sample buffer whose end time is fifoEnd_. take() holds each microphone
 * block back until the buffer covers it or the hold time passes, then mixInto() adds the
 * overlapping samples; once the microphone has ended, take() hands out the desktop sound alone. A
 * failed start or a failed capture sets ended_, after which blocks no longer wait and are mixed
 * with whatever the buffer holds.
 */
#include "engine/media/CSoundMixer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/log/Log.h"
#include "engine/media/WaveResult.h"
#include "engine/media/waveRecorderThread.h"
#include "platform/AudioCapture.h"

namespace {

// Steady-clock microseconds, the scale the capture times are compared on here.
double nowMicros() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Clamped because a sample of -32768 would otherwise give 32768.
int peakOf(const std::int16_t* s, std::size_t n) {
    int peak = 0;
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    return std::min(peak, 32767);
}

// Blocks of 20 ms from the desktop's stream: the mix waits for them.
constexpr int kDesktopBlockMs = 20;
// Passed to the capture's open() with the block size; 60 blocks of 20 ms cover 1.2 s.
constexpr unsigned kDesktopQueuedBlocks = 60;

}  // namespace

void CSoundMixer::SwrFree::operator()(SwrContext* s) const { swr_free(&s); }

// The gain is applied as gain / 65535, so 65535 keeps the desktop at full level and 32768 about
// halves it.
CSoundMixer::CSoundMixer(const platform::AudioFormat& out, unsigned blockBytes, int gain)
    : out_(out), blockBytes_(blockBytes), gain_(std::clamp(gain, 0, 65535)) {}

CSoundMixer::~CSoundMixer() {
    try {
        close();
    } catch (...) {
    }
}

void CSoundMixer::start(const platform::AudioSource& source) {
    ended_ = false;
    errorText_.clear();
    // Its own rate and at most two channels (the server folds more down): the
    // conversion to the recording's format is ours.
    in_ = {std::clamp(source.channels, 1, 2), 16, source.rate > 0 ? source.rate : out_.samplesPerSecond};
    const unsigned align = static_cast<unsigned>(in_.blockAlign());
    // A whole number of frames, at least one, of about 20 ms: at 48000 Hz stereo (192000 bytes/s,
    // align 4) this is 192000 * 20 / 1000 / 4 = 960 frames, or 3840 bytes.
    const unsigned block = std::max(1u, static_cast<unsigned>(in_.bytesPerSecond()) * kDesktopBlockMs / 1000 / align) * align;

    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, in_.channels);
    av_channel_layout_default(&outLayout, out_.channels);
    SwrContext* s = nullptr;
    // Only the layout and the rate change; both sides are interleaved signed 16-bit samples.
    if (swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_S16, out_.samplesPerSecond, &inLayout, AV_SAMPLE_FMT_S16,
                            in_.samplesPerSecond, 0, nullptr) < 0 ||
        swr_init(s) < 0) {
        swr_free(&s);
        // ended_ with no thread makes take() stop waiting for desktop sound, so the microphone is
        // recorded alone.
        ended_ = true;
        errorText_ = "the desktop sound cannot be converted";
        logLine(2, "CSoundMixer: " + errorText_ + "; recording the microphone only");
        return;
    }
    swr_.reset(s);

    // The recorder thread fills queue_ from the capture, and pull() empties it on the caller's
    // thread.
    queue_ = std::make_unique<CwaveQueue>();
    thread_ = std::make_unique<waveRecorderThread>();
    thread_->start();
    capture_ = std::make_unique<platform::AudioCapture>();
    // Pinned: when the output goes, the stream ends rather than moving to a source
    // that may be the microphone itself.
    platform::AudioStatus st = capture_->open(source.name, in_, block, kDesktopQueuedBlocks, true);
    if (st.ok()) {
        thread_->init(queue_.get(), block, capture_.get());
        st = capture_->start();
    }
    // The thread and the capture are dropped, but queue_ stays, so pull() just finds it empty.
    if (!st.ok()) {
        thread_.reset();
        capture_.reset();
        ended_ = true;
        errorText_ = waveResultText(st.number());
        logLine(2, "CSoundMixer: the desktop sound (" + source.description + ") cannot be recorded: " + errorText_ +
                       "; recording the microphone only");
        if (!st.detail.empty()) logLine(5, "Sound server: " + st.detail);
        return;
    }
    logLine(4, "CSoundMixer: desktop sound from " + source.description + " (" + std::to_string(in_.channels) +
                   " channels, " + std::to_string(in_.samplesPerSecond) + " samples/s)");
}

void CSoundMixer::stop() {
    // Only a capture still delivering is asked to stop; its status is not used.
    if (capture_ && !ended_) (void)capture_->stop();
}

void CSoundMixer::close() {
    if (thread_) {
        thread_->setStopping();
        // Asks the recorder thread to stop up to nine times, giving it 100 ms each time. If it
        // still runs, the capture is closed under it before the join that waits without limit.
        for (int i = 0; i < 9; ++i) {
            thread_->requestStop();
            if (thread_->join(100)) break;
        }
        if (!thread_->exited() && capture_) capture_->close();
        thread_->join(-1);
        // A failure the thread met before it ended is recorded while the thread object still
        // exists.
        checkEnded();
        thread_.reset();
    }
    if (capture_) {
        capture_->close();
        capture_.reset();
    }
}

// With fifoDated_ false, the next append() takes its capture time as the buffer's new start. With
// lastEnd_ at 0, take() does not trim desktop sound against a microphone block from before.
void CSoundMixer::discard() {
    if (queue_) queue_->drain();
    fifo_.clear();
    fifoDated_ = false;
    held_.reset();
    lastEnd_ = 0;
}

void CSoundMixer::checkEnded() {
    // Reports only once, since ended_ stays set.
    if (ended_ || !thread_ || !thread_->failed()) return;
    ended_ = true;
    errorText_ = thread_->errorText();
    logLine(2, "CSoundMixer: desktop sound capture ended (" + errorText_ +
                   "); its part of the recording is silent from here");
}

// Derived back from the end: 4800 frames at 48000 Hz before an end of 1000000 µs start at 900000
// µs.
double CSoundMixer::fifoStart() const {
    return fifoEnd_ - static_cast<double>(fifoFrames()) * 1e6 / out_.samplesPerSecond;
}

// The end time moves with the silence, so later desktop sound keeps its place in time.
void CSoundMixer::appendSilence(std::size_t frames) {
    fifo_.insert(fifo_.end(), frames * static_cast<std::size_t>(out_.channels), 0);
    fifoEnd_ += static_cast<double>(frames) * 1e6 / out_.samplesPerSecond;
}

// Only the front goes; fifoEnd_ stays, so fifoStart() moves forward.
void CSoundMixer::dropFront(std::size_t frames) {
    frames = std::min(frames, fifoFrames());
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(frames * static_cast<std::size_t>(out_.channels)));
}

void CSoundMixer::append(const std::int16_t* samples, std::size_t frames, std::int64_t capturedMicros) {
    const int inRate = in_.samplesPerSecond;
    // A block without a capture time is dated as ending now.
    if (capturedMicros <= 0) capturedMicros = static_cast<std::int64_t>(nowMicros() - static_cast<double>(frames) * 1e6 / inRate);
    if (!fifoDated_) {
        fifo_.clear();
        fifoEnd_ = static_cast<double>(capturedMicros);
        fifoDated_ = true;
    } else {
        // Positive gap: desktop sound is missing between the buffer's end and this block. Negative
        // gap: the block repeats time the buffer already holds.
        const double gap = static_cast<double>(capturedMicros) - fifoEnd_;
        if (std::abs(gap) > kKeepSeconds * 1e6) {
            // A pause or a sleeping output: start afresh.
            fifo_.clear();
            fifoEnd_ = static_cast<double>(capturedMicros);
        } else if (gap > kSlackMicros) {
            logLine(6, "CSoundMixer: desktop sound missing for " + std::to_string(std::llround(gap / 1000)) + " ms");
            // For example, a 30 ms gap at 48000 Hz adds 1440 frames of silence.
            appendSilence(static_cast<std::size_t>(std::llround(gap * out_.samplesPerSecond / 1e6)));
        } else if (gap < -kSlackMicros) {
            logLine(6, "CSoundMixer: desktop sound overlaps by " + std::to_string(std::llround(-gap / 1000)) + " ms");
            // Sound we have already: the overlap goes.
            const std::size_t skip = std::min(frames, static_cast<std::size_t>(std::llround(-gap * inRate / 1e6)));
            samples += skip * static_cast<std::size_t>(in_.channels);
            frames -= skip;
        }
    }
    if (frames == 0) return;
    // An upper bound of output frames for this input plus whatever the resampler still holds.
    const int room = swr_get_out_samples(swr_.get(), static_cast<int>(frames));
    if (room <= 0) return;
    converted_.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(out_.channels));
    auto* outPtr = reinterpret_cast<std::uint8_t*>(converted_.data());
    const auto* inPtr = reinterpret_cast<const std::uint8_t*>(samples);
    // The resampler may return fewer frames than it was given; only the n frames it returns are
    // appended, and fifoEnd_ moves by their length.
    const int n = swr_convert(swr_.get(), &outPtr, room, &inPtr, static_cast<int>(frames));
    if (n <= 0) return;
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(out_.channels);
    const std::size_t at = fifo_.size();
    fifo_.resize(at + count);
    for (std::size_t i = 0; i < count; ++i)
        fifo_[at + i] = static_cast<std::int16_t>(static_cast<long>(converted_[i]) * gain_ / 65535);
    fifoEnd_ += static_cast<double>(n) * 1e6 / out_.samplesPerSecond;
    // A microphone that stopped delivering must not make us hold the desktop for ever.
    const std::size_t keep = static_cast<std::size_t>(kKeepSeconds) * static_cast<std::size_t>(out_.samplesPerSecond);
    // The buffer keeps at most kKeepSeconds of output frames, dropping the oldest.
    if (fifoFrames() > keep) dropFront(fifoFrames() - keep);
}

void CSoundMixer::pull() {
    checkEnded();
    if (!queue_) return;
    _waveData item;
    const std::size_t align = static_cast<std::size_t>(std::max(1, in_.blockAlign()));
    while (queue_->pop(item)) {
        // Capped by the buffer's real length, then divided into whole input frames.
        const std::size_t bytes = std::min<std::size_t>(item.recorded, item.data.size());
        append(reinterpret_cast<const std::int16_t*>(item.data.data()), bytes / align, item.capturedMicros);
    }
}

long long CSoundMixer::offsetFrames(double fifoStart, double blockStart, int rate) {
    // A positive offset means the desktop sound starts later than the block, so mixing starts that
    // many frames in. A negative offset means the buffer holds older sound. Within the slack the
    // result is 0, so jitter does not shift the mix; for example, 10 ms at 48000 Hz gives 480.
    const double offset = fifoStart - blockStart;
    if (std::abs(offset) <= static_cast<double>(kSlackMicros)) return 0;
    return std::llround(offset * rate / 1e6);
}

void CSoundMixer::mixInto(_waveData& block) {
    const std::size_t channels = static_cast<std::size_t>(out_.channels);
    const int rate = out_.samplesPerSecond;
    const std::size_t bytes = std::min<std::size_t>(block.recorded, block.data.size());
    const std::size_t frames = bytes / (2 * channels);
    auto* mic = reinterpret_cast<std::int16_t*>(block.data.data());
    // Measured before the desktop sound is added, so each meter shows its own source.
    micPeak_ = peakOf(mic, frames * channels);
    double start = static_cast<double>(block.capturedMicros);
    if (block.capturedMicros <= 0) start = nowMicros() - static_cast<double>(frames) * 1e6 / rate;

    int deskPeak = 0;
    if (fifoFrames() > 0) {
        long long offset = offsetFrames(fifoStart(), start, rate);
        if (offset != 0)
            logLine(6, "CSoundMixer: desktop sound " + std::to_string(offset * 1000 / rate) + " ms off the microphone's");
        // Older desktop sound is dropped so that its first sample lines up with the block's first
        // frame.
        if (offset < 0) {
            dropFront(static_cast<std::size_t>(-offset));
            offset = 0;
        }
        // An offset at or past the block's end mixes nothing now; the buffer stays for later
        // blocks.
        if (static_cast<std::size_t>(offset) < frames) {
            const std::size_t k = std::min(frames - static_cast<std::size_t>(offset), fifoFrames());
            std::int16_t* dst = mic + static_cast<std::size_t>(offset) * channels;
            deskPeak = peakOf(fifo_.data(), k * channels);
            for (std::size_t i = 0; i < k * channels; ++i)
                dst[i] = static_cast<std::int16_t>(std::clamp(static_cast<int>(dst[i]) + fifo_[i], -32768, 32767));
            dropFront(k);
        }
    }
    desktopPeak_ = deskPeak;
    // Where the microphone left off, used by take() for desktop-only blocks.
    lastEnd_ = start + static_cast<double>(frames) * 1e6 / rate;
}

bool CSoundMixer::take(CwaveQueue& mic, bool micEnded, bool draining, _waveData& out) {
    pull();
    const int rate = out_.samplesPerSecond;
    const std::size_t channels = static_cast<std::size_t>(out_.channels);
    // held_ keeps a block across calls while it waits, so blocks leave in the order they were
    // popped.
    if (!held_) {
        _waveData m;
        if (mic.pop(m)) held_ = std::move(m);
    }
    if (held_) {
        const std::size_t frames = std::min<std::size_t>(held_->recorded, held_->data.size()) / (2 * channels);
        const double start = held_->capturedMicros > 0 ? static_cast<double>(held_->capturedMicros)
                                                       : nowMicros() - static_cast<double>(frames) * 1e6 / rate;
        const double end = start + static_cast<double>(frames) * 1e6 / rate;
        // Enough of the desktop's sound for the whole block, counted in samples as the
        // mix takes them: a block mixed with only part of it would shift the rest.
        bool covered = false;
        if (fifoFrames() > 0) {
            const long long offset = offsetFrames(fifoStart(), start, rate);
            // For example, a 960-frame block whose desktop sound starts 100 frames in needs 860
            // frames buffered.
            const long long needed = static_cast<long long>(frames) - offset;
            covered = needed <= 0 || static_cast<long long>(fifoFrames()) >= needed;
        }
        // Waits only while the desktop capture is live, the caller is not draining, and the block
        // ended less than kHoldMicros ago; after that the block goes out with what the buffer has.
        if (!covered && !ended_ && !draining && nowMicros() - end < static_cast<double>(kHoldMicros)) return false;
        if (!covered && !ended_ && !draining) logLine(6, "CSoundMixer: no desktop sound in time for a block");
        out = std::move(*held_);
        held_.reset();
        mixInto(out);
        return true;
    }
    // While the microphone still runs, no desktop-only block is made.
    if (!micEnded) return false;
    // The microphone has gone: the desktop's sound alone, on its own clock, from
    // where the microphone's last block ended.
    if (lastEnd_ > 0 && fifoFrames() > 0) {
        // Desktop frames before the end of the last microphone block were mixed or passed already,
        // so they are dropped and no time repeats.
        const long long stale = std::llround((lastEnd_ - fifoStart()) * rate / 1e6);
        if (stale > 0) dropFront(static_cast<std::size_t>(stale));
    }
    const std::size_t blockFrames = blockBytes_ / (2 * channels);
    // Only full blocks go out, except when draining, which lets the last partial block out.
    if (blockFrames == 0 || fifoFrames() == 0 || (fifoFrames() < blockFrames && !draining)) return false;
    const std::size_t k = std::min(blockFrames, fifoFrames());
    // A partial block is zero-padded to its full capacity, and recorded says how many bytes are
    // sound.
    out.data.assign(blockBytes_, 0);
    out.capacity = blockBytes_;
    out.recorded = static_cast<unsigned>(k * 2 * channels);
    out.capturedMicros = static_cast<std::int64_t>(fifoStart() + 0.5);
    std::memcpy(out.data.data(), fifo_.data(), k * 2 * channels);
    micPeak_ = 0;
    desktopPeak_ = peakOf(fifo_.data(), k * channels);
    lastEnd_ = fifoStart() + static_cast<double>(k) * 1e6 / rate;
    dropFront(k);
    return true;
}
