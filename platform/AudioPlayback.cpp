/*
 * Plays PCM through a PulseAudio stream on the default sink, on a Connection whose lock every
 * stream call takes. open connects, creates the stream with a server buffer of about a fifth of a
 * second and waits until the server makes it ready. write and writeSome then queue bytes, waiting
 * on the connection whenever the server has no room. The stream callbacks only signal the
 * connection, and each wait re-checks its own condition: room, a failed stream, or the woken flag
 * that wake() and close() set to release a waiting writer. close tears down the stream before the
 * connection, and the destructor calls it.
 */
#include "platform/AudioPlayback.h"

#include <algorithm>
#include <atomic>

#include "platform/AudioConnection.h"

namespace platform {
using namespace platform::audio;

// State behind the connection's lock; open is atomic so isOpen() can read it without taking the
// lock.
struct AudioPlayback::Impl {
    Connection conn;
    pa_stream* stream = nullptr;
    bool woken = false;
    std::atomic<bool> open{false};

    static void onStreamState(pa_stream*, void* self) { static_cast<Impl*>(self)->conn.signal(); }
    static void onWrite(pa_stream*, size_t, void* self) { static_cast<Impl*>(self)->conn.signal(); }
    static void onSuccess(pa_stream*, int, void* self) { static_cast<Impl*>(self)->conn.signal(); }

    // Counts as usable only while the stream exists, the connection is alive and the server
    // reports READY, so a failed or terminated stream counts as gone.
    bool streamGood() const {
        return stream && conn.alive() && pa_stream_get_state(stream) == PA_STREAM_READY;
    }
    // A dead connection reports its own error. With the connection alive and no error recorded
    // there, only the stream failed, so the caller gets InvalidHandle.
    AudioStatus streamError() const {
        AudioStatus s = conn.error();
        if (conn.alive() && s.result == AudioResult::Unspecified)
            s = {AudioResult::InvalidHandle, "the playback stream has ended"};
        return s;
    }
    // Callbacks are cleared before the last unref so none can reach this Impl afterwards.
    // Disconnecting needs a live connection; after the server has gone, unref alone is done.
    void releaseStream() {
        if (!stream) return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        if (conn.alive()) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
};

AudioPlayback::AudioPlayback() : impl_(std::make_unique<Impl>()) {}

AudioPlayback::~AudioPlayback() { close(); }

AudioStatus AudioPlayback::open(const AudioFormat& format, const char* streamName) {
    Impl& d = *impl_;
    // A second open is refused until close() runs.
    if (d.open) return {AudioResult::Allocated, "playback stream already open"};
    pa_sample_spec spec{};
    if (!sampleSpecFor(format, spec)) return {AudioResult::BadFormat, "unusable playback format"};
    AudioStatus s = d.conn.connect("Lumora playback");
    if (!s.ok()) return s;

    Locked l(d.conn);
    d.stream = pa_stream_new(d.conn.context(), streamName, &spec, nullptr);
    if (!d.stream) return {AudioResult::BadFormat, "format refused by the sound server"};
    pa_stream_set_state_callback(d.stream, &Impl::onStreamState, &d);
    pa_stream_set_write_callback(d.stream, &Impl::onWrite, &d);
    // A fifth of a second in the server: short enough that stopping is prompt, long
    // enough that a writer woken a little late never lets the output run dry.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // At 16-bit stereo 44100 Hz, bytesPerSecond is 176400 and tlength is 35280. A format under
    // five bytes a second divides to 0, so one block is the floor. (uint32_t)-1 in the other
    // fields asks the server for its defaults.
    attr.tlength = static_cast<uint32_t>(std::max(format.bytesPerSecond() / 5, format.blockAlign()));
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    // null device: the default sink.
    // Interpolated timing lets latency() answer without a round trip to the server.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(d.stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        // The connect call failed outright, so the context's errno says why. The half-made stream
        // is released so a later open starts clean.
        s = statusFor(pa_context_errno(d.conn.context()));
        d.releaseStream();
        return s;
    }
    // Waits through CREATING. READY is success, and FAILED or TERMINATED is turned into a status
    // by streamError.
    s = d.conn.waitFor([&d] { return pa_stream_get_state(d.stream) != PA_STREAM_CREATING; });
    if (s.ok() && pa_stream_get_state(d.stream) != PA_STREAM_READY) s = d.streamError();
    if (!s.ok()) {
        d.releaseStream();
        return s;
    }
    d.open = true;
    // close() leaves woken set, so clearing it here keeps the first write after a reopen from
    // returning at once.
    d.woken = false;
    return {};
}

AudioStatus AudioPlayback::write(const std::uint8_t* data, std::size_t bytes) {
    Impl& d = *impl_;
    if (!d.open) return {AudioResult::InvalidHandle, "playback stream not open"};
    Locked l(d.conn);
    // Example: 10000 bytes with 4096 writable writes 4096, goes round, writes what now fits and
    // waits only when room is zero. A wake() ends the call with success even if bytes remain, so
    // the caller cannot tell how much went.
    while (bytes > 0) {
        if (d.woken) {
            d.woken = false;
            return {};
        }
        if (!d.streamGood()) return d.streamError();
        const size_t room = pa_stream_writable_size(d.stream);
        // pa_stream_writable_size gives (size_t)-1 on error.
        if (room == static_cast<size_t>(-1)) return d.streamError();
        if (room > 0) {
            const size_t n = std::min(room, bytes);
            // The server copies the bytes, so the caller's block may go at once.
            if (pa_stream_write(d.stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return d.streamError();
            data += n;
            bytes -= n;
            continue;
        }
        // Room comes back as the sink plays; a server that stops playing gives up here.
        bool progressed = false;
        // The wait ends on a wake, a failed stream or new room, and the next pass of the loop
        // tells which.
        AudioStatus s = d.conn.waitFor([&] {
            progressed = d.woken || !d.streamGood() || pa_stream_writable_size(d.stream) > 0;
            return progressed;
        });
        if (!s.ok()) return s;
    }
    return {};
}

AudioStatus AudioPlayback::writeSome(const std::uint8_t* data, std::size_t bytes, std::size_t& written,
                                     int timeoutMs) {
    Impl& d = *impl_;
    written = 0;
    if (!d.open) return {AudioResult::InvalidHandle, "playback stream not open"};
    Locked l(d.conn);
    if (!d.streamGood()) return d.streamError();
    size_t room = pa_stream_writable_size(d.stream);
    // Only an empty buffer makes it wait. After the wait, woken is consumed whether or not it
    // ended the wait.
    if (room == 0) {
        AudioStatus s = d.conn.waitFor(
            [&] { return d.woken || !d.streamGood() || pa_stream_writable_size(d.stream) > 0; }, timeoutMs);
        d.woken = false;
        // NotEnabled is the wait timing out, which is no error here: written stays 0 unless room
        // appeared meanwhile.
        if (!s.ok() && s.result != AudioResult::NotEnabled) return s;
        if (!d.streamGood()) return d.streamError();
        room = pa_stream_writable_size(d.stream);
    }
    if (room == static_cast<size_t>(-1)) return d.streamError();
    const size_t n = std::min(room, bytes);
    // Nothing is written when bytes is 0 or no room came, and that is still success.
    if (n == 0) return {};
    if (pa_stream_write(d.stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return d.streamError();
    written = n;
    return {};
}

AudioStatus AudioPlayback::setPaused(bool paused) {
    Impl& d = *impl_;
    if (!d.open) return {AudioResult::InvalidHandle, "playback stream not open"};
    Locked l(d.conn);
    if (!d.streamGood()) return d.streamError();
    // onSuccess signals the connection when the server completes the cork, and finish waits on
    // that; drain and flush follow the same pattern.
    return d.conn.finish(pa_stream_cork(d.stream, paused ? 1 : 0, &Impl::onSuccess, &d));
}

AudioStatus AudioPlayback::latency(std::uint64_t& usec) {
    Impl& d = *impl_;
    usec = 0;
    if (!d.open) return {AudioResult::InvalidHandle, "playback stream not open"};
    Locked l(d.conn);
    if (!d.streamGood()) return d.streamError();
    pa_usec_t t = 0;
    int negative = 0;
    const int r = pa_stream_get_latency(d.stream, &t, &negative);
    // No timing yet right after the start: nothing heard, so nothing queued counts.
    if (r == -PA_ERR_NODATA) return {};
    if (r < 0) return statusFor(-r);
    // A negative latency, with playback ahead of the write position, is reported as 0.
    usec = negative ? 0 : t;
    return {};
}

AudioStatus AudioPlayback::drain() {
    Impl& d = *impl_;
    if (!d.open) return {AudioResult::InvalidHandle, "playback stream not open"};
    Locked l(d.conn);
    if (!d.streamGood()) return d.streamError();
    return d.conn.finish(pa_stream_drain(d.stream, &Impl::onSuccess, &d));
}

AudioStatus AudioPlayback::flush() {
    Impl& d = *impl_;
    if (!d.open) return {AudioResult::InvalidHandle, "playback stream not open"};
    Locked l(d.conn);
    if (!d.streamGood()) return d.streamError();
    return d.conn.finish(pa_stream_flush(d.stream, &Impl::onSuccess, &d));
}

void AudioPlayback::wake() {
    Impl& d = *impl_;
    // Without a loop the connection was never set up, so no writer can be waiting.
    if (!d.conn.loop()) return;
    Locked l(d.conn);
    d.woken = true;
    d.conn.signal();
}

void AudioPlayback::close() {
    Impl& d = *impl_;
    if (!d.conn.loop()) return;
    Locked l(d.conn);
    d.releaseStream();
    d.conn.disconnect();
    d.open = false;
    // Setting woken and signalling release a writer waiting in write or writeSome, which then
    // finds the stream gone.
    d.woken = true;
    d.conn.signal();
}

bool AudioPlayback::isOpen() const { return impl_->open; }

}  // namespace platform
