#include "platform/AudioCapture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/AudioConnection.h"

namespace platform {
using namespace platform::audio;

struct AudioCapture::Impl {
    Connection conn;
    pa_stream* stream = nullptr;
    std::size_t blockBytes = 0;
    // Bytes taken from the server that do not yet make a whole block.
    std::vector<std::uint8_t> pending;
    // Capture time (steady clock, microseconds) of pending's first byte.
    double pendingStartMicros = 0;
    bool pendingDated = false;  // pendingStartMicros came from the stream's clock
    // Farther than this from the stream's clock, a run's time is taken afresh: more
    // than the latency estimate wobbles by, less than a picture period.
    static constexpr double kRedateMicros = 15000;
    int bytesPerSecond = 0;
    bool corked = true;
    bool woken = false;
    bool closed = true;
    AudioStatus last;

    static void onStreamState(pa_stream*, void* self) { static_cast<Impl*>(self)->conn.signal(); }
    static void onRead(pa_stream*, size_t, void* self) { static_cast<Impl*>(self)->conn.signal(); }
    static void onSuccess(pa_stream*, int, void* self) { static_cast<Impl*>(self)->conn.signal(); }

    // Locked.
    bool streamGood() const {
        return stream && conn.alive() && pa_stream_get_state(stream) == PA_STREAM_READY;
    }
    AudioStatus streamError() const {
        if (!conn.alive()) return conn.error();
        AudioStatus s = conn.error();
        if (s.result == AudioResult::Unspecified)
            s = {AudioResult::InvalidHandle, "the capture stream has ended"};
        return s;
    }
    void releaseStream() {
        if (!stream) return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        if (conn.alive()) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
    static double nowMicros() {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    }
    // Locked, between peek and drop: when the first of the n peeked bytes was
    // captured. The stream's latency is the distance from the sample at our read
    // position to the one the source captures now; it is negative for a monitor
    // whose sink renders ahead of playing. Without timing information yet, the
    // fragment is taken as captured just now.
    double peekedCaptureMicros(std::size_t n, bool& fromClock) const {
        const double now = nowMicros();
        pa_usec_t latency = 0;
        int negative = 0;
        fromClock = pa_stream_get_latency(stream, &latency, &negative) == 0;
        if (fromClock) return negative ? now + static_cast<double>(latency) : now - static_cast<double>(latency);
        return now - static_cast<double>(n) * 1e6 / std::max(bytesPerSecond, 1);
    }
    // Locked, before n peeked bytes join pending: dates pending's first byte. A run of
    // fragments keeps one clock (so block times do not jitter with the latency
    // estimate), unless it was only guessed or the stream's clock has moved away
    // from it (the server dropped sound for us).
    void datePending(std::size_t n) {
        bool fromClock = false;
        const double fragment = peekedCaptureMicros(n, fromClock);
        const double start = fragment - static_cast<double>(pending.size()) * 1e6 / std::max(bytesPerSecond, 1);
        if (!pendingDated || (fromClock && std::abs(start - pendingStartMicros) > kRedateMicros)) {
            pendingStartMicros = start;
            pendingDated = fromClock;
        }
    }
    AudioStatus cork(bool on) {
        Locked l(conn);
        if (!streamGood()) return last = streamError();
        AudioStatus s = conn.finish(pa_stream_cork(stream, on ? 1 : 0, &Impl::onSuccess, this));
        if (!s.ok()) return last = s;
        corked = on;
        conn.signal();  // a reader may now hand out the short block
        return {};
    }
};

AudioCapture::AudioCapture() : impl_(std::make_unique<Impl>()) {}

AudioCapture::~AudioCapture() { close(); }

AudioStatus AudioCapture::open(const std::string& sourceName, const AudioFormat& format,
                               std::size_t blockBytes, std::size_t queuedBlocks, bool pinned) {
    Impl& d = *impl_;
    if (d.stream || !d.closed) return {AudioResult::Allocated, "capture stream already open"};
    pa_sample_spec spec{};
    if (!sampleSpecFor(format, spec) || blockBytes == 0 || blockBytes % unsigned(format.blockAlign()))
        return d.last = {AudioResult::BadFormat, "unusable capture format"};
    AudioStatus s = d.conn.connect("Lumora capture");
    if (!s.ok()) return d.last = s;

    Locked l(d.conn);
    d.stream = pa_stream_new(d.conn.context(), "Lumora recording", &spec, nullptr);
    if (!d.stream) {
        s = statusFor(pa_context_errno(d.conn.context()));
        if (s.ok() || s.result == AudioResult::InvalidParameter)
            s = {AudioResult::BadFormat, s.detail.empty() ? "format refused" : s.detail};
        return d.last = s;
    }
    pa_stream_set_state_callback(d.stream, &Impl::onStreamState, &d);
    pa_stream_set_read_callback(d.stream, &Impl::onRead, &d);

    // Short fragments (kFragmentMs, never more than a block) bring each block soon
    // after it was captured; the server holds at most queuedBlocks blocks for us, and
    // never less than kMinQueuedSeconds, and drops the oldest beyond that. A source
    // may hand over its sound in bursts as long as its latency (up to two seconds):
    // a queue shorter than a burst would lose part of every one. The timing flags keep
    // the stream's latency current, which dates every block.
    const std::size_t align = static_cast<std::size_t>(format.blockAlign());
    std::size_t fragment = static_cast<std::size_t>(format.bytesPerSecond()) * kFragmentMs / 1000 / align * align;
    fragment = std::clamp<std::size_t>(fragment, align, blockBytes);
    pa_buffer_attr attr;
    const std::size_t queued = std::max({std::max<std::size_t>(queuedBlocks, 1) * blockBytes,
                                         static_cast<std::size_t>(format.bytesPerSecond()) * kMinQueuedSeconds});
    attr.maxlength = static_cast<uint32_t>(std::min<std::size_t>(queued, UINT32_MAX / 2) / align * align);
    attr.fragsize = static_cast<uint32_t>(fragment);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE |
                                                      (pinned ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(d.stream, sourceName.c_str(), &attr, flags) < 0) {
        s = statusFor(pa_context_errno(d.conn.context()));
        d.releaseStream();
        return d.last = s;
    }
    s = d.conn.waitFor([&d] { return pa_stream_get_state(d.stream) != PA_STREAM_CREATING; });
    if (s.ok() && pa_stream_get_state(d.stream) != PA_STREAM_READY) s = d.streamError();
    if (!s.ok()) {
        d.releaseStream();
        return d.last = s;
    }
    d.blockBytes = blockBytes;
    d.bytesPerSecond = format.bytesPerSecond();
    d.pendingStartMicros = 0;
    d.pendingDated = false;
    d.pending.clear();
    d.pending.reserve(blockBytes * 2);
    d.corked = true;
    d.woken = false;
    d.closed = false;
    return d.last = {};
}

AudioStatus AudioCapture::start() { return impl_->cork(false); }

AudioStatus AudioCapture::stop() { return impl_->cork(true); }

void AudioCapture::close() {
    Impl& d = *impl_;
    if (!d.conn.loop()) return;
    Locked l(d.conn);
    d.releaseStream();
    d.conn.disconnect();
    d.closed = true;
    d.conn.signal();
}

bool AudioCapture::isOpen() const { return !impl_->closed; }

AudioCapture::Read AudioCapture::readBlock(std::uint8_t* dst, std::size_t capacity,
                                           std::size_t& recorded) {
    std::int64_t ignored = 0;
    return readBlock(dst, capacity, recorded, ignored);
}

AudioCapture::Read AudioCapture::readBlock(std::uint8_t* dst, std::size_t capacity,
                                           std::size_t& recorded, std::int64_t& capturedMicros) {
    Impl& d = *impl_;
    recorded = 0;
    capturedMicros = 0;
    if (!d.conn.loop()) return Read::Woken;
    Locked l(d.conn);
    const std::size_t block = std::min(d.blockBytes, capacity);
    auto handOut = [&](std::size_t n) {
        std::memcpy(dst, d.pending.data(), n);
        d.pending.erase(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(n));
        recorded = n;
        capturedMicros = static_cast<std::int64_t>(d.pendingStartMicros + 0.5);
        // The rest follows on without a gap: one clock for the whole run of fragments.
        d.pendingStartMicros += static_cast<double>(n) * 1e6 / std::max(d.bytesPerSecond, 1);
        return Read::Block;
    };
    for (;;) {
        if (block > 0 && d.pending.size() >= block) return handOut(block);
        const bool good = !d.closed && d.streamGood();
        if (good) {
            const void* data = nullptr;
            size_t n = 0;
            if (pa_stream_peek(d.stream, &data, &n) == 0 && n > 0) {
                d.datePending(n);
                // A hole (data null) is sound the server lost: keep time with silence.
                if (data) {
                    const auto* p = static_cast<const std::uint8_t*>(data);
                    d.pending.insert(d.pending.end(), p, p + n);
                } else {
                    d.pending.insert(d.pending.end(), n, 0);
                }
                pa_stream_drop(d.stream);
                continue;
            }
        }
        // Nothing more to come for now: a stopped, ended or woken stream gives up
        // its short block first, so no captured sound is lost.
        const bool ending = d.corked || d.woken || d.closed || !good;
        if (ending && !d.pending.empty() && block > 0) return handOut(std::min(block, d.pending.size()));
        if (d.woken || d.closed) {
            d.woken = false;
            return Read::Woken;
        }
        if (!good) {
            d.last = d.streamError();
            return Read::Failed;
        }
        pa_threaded_mainloop_wait(d.conn.loop());
    }
}

void AudioCapture::wake() {
    Impl& d = *impl_;
    if (!d.conn.loop()) return;
    Locked l(d.conn);
    d.woken = true;
    d.conn.signal();
}

AudioStatus AudioCapture::lastStatus() const {
    Impl& d = *impl_;
    if (!d.conn.loop()) return d.last;
    Locked l(d.conn);
    return d.last;
}

}  // namespace platform
