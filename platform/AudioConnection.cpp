/*
 * Maps sound-server error codes onto AudioResult and AudioStatus, converts PCM formats to sample
 * specs, and runs one server connection. Connection owns a threaded main loop and a context.
 * connect() requests the connection, starts the loop thread, then waits under the loop lock until
 * the context is ready, fails, or a Deadline timer expires. The state and deadline callbacks only
 * signal the loop, and waiters wake up and re-check state themselves. finish() waits on and
 * releases one operation. Teardown disconnects the context under the lock before stopping and
 * freeing the loop.
 */
#include "platform/AudioConnection.h"

namespace platform::audio {

// Unlisted codes become Unspecified, which error() later refines.
AudioResult resultFor(int paError) {
    switch (paError) {
    case PA_OK: return AudioResult::Ok;
    case PA_ERR_NOENTITY: return AudioResult::BadDeviceId;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_KILLED:
    case PA_ERR_NODATA: return AudioResult::NoDriver;
    case PA_ERR_TIMEOUT: return AudioResult::NotEnabled;
    case PA_ERR_BUSY:
    case PA_ERR_EXIST: return AudioResult::Allocated;
    case PA_ERR_BADSTATE: return AudioResult::InvalidHandle;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED: return AudioResult::NotSupported;
    case PA_ERR_INVALID:
    case PA_ERR_TOOLARGE: return AudioResult::InvalidParameter;
    default: return AudioResult::Unspecified;
    }
}

AudioStatus statusFor(int paError) {
    if (paError == PA_OK) return {};
    const char* text = pa_strerror(paError);
    return {resultFor(paError), text ? text : "unknown sound server error"};
}

// Only 16-bit signed little-endian and 8-bit unsigned samples are accepted.
bool sampleSpecFor(const AudioFormat& format, pa_sample_spec& out) {
    if (format.bitsPerSample == 16) out.format = PA_SAMPLE_S16LE;
    else if (format.bitsPerSample == 8) out.format = PA_SAMPLE_U8;
    else return false;
    // Rejects non-positive values before the narrowing casts below.
    if (format.channels <= 0 || format.samplesPerSecond <= 0) return false;
    out.channels = static_cast<uint8_t>(format.channels);
    out.rate = static_cast<uint32_t>(format.samplesPerSecond);
    // The channel limit is checked on the int, because the uint8_t cast wraps: 257 channels would
    // become 1.
    return format.channels <= int(PA_CHANNELS_MAX) && pa_sample_spec_valid(&out) != 0;
}

Connection::Connection() = default;

// Context calls need the loop lock. The loop is stopped only if its thread was started, and it is
// freed last.
Connection::~Connection() {
    if (loop_) {
        lock();
        disconnect();
        unlock();
        if (running_) pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

void Connection::onState(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

AudioStatus Connection::connect(const char* clientName) {
    if (loop_) return {AudioResult::Allocated, "already connected"};
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return {AudioResult::NoMemory, "cannot create the sound main loop"};
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName);
    if (!context_) return {AudioResult::NoMemory, "cannot create the sound context"};
    pa_context_set_state_callback(context_, &Connection::onState, this);
    // Never start a server of our own: no server means no sound device.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return statusFor(pa_context_errno(context_));
    // The loop thread starts only after the connect request, so the calls above run without the
    // lock.
    if (pa_threaded_mainloop_start(loop_) < 0)
        return {AudioResult::Unspecified, "cannot start the sound main loop"};
    running_ = true;

    // The Deadline timer is created on the context, so it is made under the lock. Each wait
    // releases the lock until a signal arrives.
    Locked l(*this);
    Deadline d(*this, kRequestTimeoutMs);
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(context_);
        // READY is tested before expiry, so a context that became ready just as time ran out still
        // succeeds.
        if (st == PA_CONTEXT_READY) return {};
        if (!PA_CONTEXT_IS_GOOD(st)) {
            AudioStatus s = statusFor(pa_context_errno(context_));
            if (s.ok()) s = {AudioResult::NoDriver, "connection to the sound server failed"};
            return s;
        }
        if (d.expired) return {AudioResult::NotEnabled, "the sound server did not answer"};
        pa_threaded_mainloop_wait(loop_);
    }
}

// A null context and every state other than READY count as not alive.
bool Connection::alive() const {
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

AudioStatus Connection::error() const {
    if (!context_) return {AudioResult::NoDriver, "not connected to a sound server"};
    AudioStatus s = statusFor(pa_context_errno(context_));
    // A context that is gone reports NoDriver when its errno gives nothing more specific.
    if (!alive() && (s.ok() || s.result == AudioResult::Unspecified))
        s = {AudioResult::NoDriver, "the sound server went away"};
    if (s.ok()) s = {AudioResult::Unspecified, "sound server request failed"};
    return s;
}

AudioStatus Connection::finish(pa_operation* op, int timeoutMs) {
    if (!op) return error();
    AudioStatus s = waitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                            timeoutMs);
    // A cancelled operation counts as a failure, with the context's error.
    if (s.ok() && pa_operation_get_state(op) == PA_OPERATION_CANCELLED) s = error();
    // A cancelled operation's callback never runs, so nothing refers to it after this.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    // The operation is released on every path, including time-outs.
    pa_operation_unref(op);
    return s;
}

// Clearing the state callback first stops onState from reaching this object. The final signal
// wakes waiters, who then find alive() false.
void Connection::disconnect() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    signal();
}

// Runs on the loop thread. The flag plus the signal lets the waiting thread see the expiry on its
// next check.
void Connection::onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* d = static_cast<Deadline*>(self);
    d->expired = true;
    d->conn.signal();
}

Connection::Deadline::Deadline(Connection& c, int timeoutMs) : conn(c) {
    if (!c.context_) {
        expired = true;
        return;
    }
    // Both pa_rtclock_now and the deadline are in microseconds: 5000 ms becomes 5,000,000 µs.
    event = pa_context_rttime_new(c.context_, pa_rtclock_now() + pa_usec_t(timeoutMs) * 1000,
                                  &Connection::onDeadline, this);
    // Without a timer the wait could not end by itself; treat it as already late.
    if (!event) expired = true;
}

// Freeing the timer keeps it from firing into a Deadline whose wait has already ended.
Connection::Deadline::~Deadline() {
    if (event) pa_threaded_mainloop_get_api(conn.loop_)->time_free(event);
}

}  // namespace platform::audio
