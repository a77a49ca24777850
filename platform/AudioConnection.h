#pragma once
// Inside the layer only: one connection to the sound server with its own threaded
// main loop. Every wait is bounded by a deadline and ends early when the server goes
// away, so no caller can hang on a dead or stuck server.
#include <pulse/pulseaudio.h>

#include <memory>

#include "platform/AudioTypes.h"

namespace platform::audio {

// Server errors onto the result numbers the engine reports.
AudioResult resultFor(int paError);
AudioStatus statusFor(int paError);

class Connection {
public:
    // How long a connect or a single request may take before we give up on the server.
    static constexpr int kRequestTimeoutMs = 5000;

    Connection();
    ~Connection();  // disconnects and stops the loop
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the loop thread and connects; false status on failure.
    AudioStatus connect(const char* clientName);

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // The loop's lock, for every call into the context or its streams.
    void lock() { pa_threaded_mainloop_lock(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // Locked: the context is connected and usable.
    bool alive() const;
    // Locked: the context's last error (NoDriver when it has gone away).
    AudioStatus error() const;

    // Locked: waits until done() is true, the server goes away or timeoutMs pass.
    // Ok, the context's error, or NotEnabled on the time-out.
    template <typename Done>
    AudioStatus waitFor(Done done, int timeoutMs = kRequestTimeoutMs) {
        Deadline d(*this, timeoutMs);
        while (!done()) {
            if (!alive()) return error();
            if (d.expired) return {AudioResult::NotEnabled, "no answer from the sound server"};
            pa_threaded_mainloop_wait(loop_);
        }
        return {};
    }

    // Locked: waits for an operation to finish and releases it. null: the request
    // could not be made; the context's error is returned.
    AudioStatus finish(pa_operation* op, int timeoutMs = kRequestTimeoutMs);

    // Locked: disconnects the context (the loop keeps running until destruction).
    void disconnect();

private:
    // A timer on the loop that marks a wait as expired and wakes it.
    struct Deadline {
        Deadline(Connection& c, int timeoutMs);
        ~Deadline();
        Connection& conn;
        pa_time_event* event = nullptr;
        bool expired = false;
    };
    static void onState(pa_context* c, void* self);
    static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool running_ = false;
};

// Locks the connection's loop for a scope.
class Locked {
public:
    explicit Locked(Connection& c) : c_(c) { c_.lock(); }
    ~Locked() { c_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Connection& c_;
};

// Sample spec of one of our PCM formats; false when it has none.
bool sampleSpecFor(const AudioFormat& format, pa_sample_spec& out);

}  // namespace platform::audio
