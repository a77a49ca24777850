#pragma once
// A capture stream on one source that hands out fixed-size PCM blocks. Opened
// paused, like a wave-in device: start() begins capture, stop() pauses it and lets
// the block in progress come out short. The server keeps at most `queuedBlocks`
// blocks (and at least kMinQueuedSeconds) for us, so a late reader loses the oldest
// sound, never unbounded memory.
// Every block carries the time its first sample was captured, on the steady clock
// (CLOCK_MONOTONIC, as std::chrono::steady_clock), from the stream's own timing
// information: a block reaches us well after it was captured (one fragment and the
// server's queue), and a consumer that keeps sound in step with pictures needs the
// capture time, not the arrival time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/AudioTypes.h"

namespace platform {

class AudioCapture {
public:
    enum class Read {
        Block,   // a block was filled (recorded < capacity only after stop())
        Woken,   // wake() was called, or capture is stopped and nothing is left
        Failed,  // the stream or the server is gone; see lastStatus()
    };

    AudioCapture();
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Connects and creates the stream (paused). BadDeviceId for an unknown source,
    // BadFormat for a format the server refuses, NoDriver without a server.
    // pinned: the stream ends (Failed) when its source goes away, rather than the
    // server moving it to another source (a sink's monitor must never turn into a
    // microphone that is already recorded).
    AudioStatus open(const std::string& sourceName, const AudioFormat& format,
                     std::size_t blockBytes, std::size_t queuedBlocks, bool pinned = false);
    AudioStatus start();
    AudioStatus stop();
    // Disconnects; a reader blocked in readBlock() returns Woken or Failed. Safe
    // when never opened and when the server is gone.
    void close();
    bool isOpen() const;

    // Waits for the next block and copies it into dst (capacity bytes, at least the
    // block size). Meant for one reader thread.
    Read readBlock(std::uint8_t* dst, std::size_t capacity, std::size_t& recorded);
    // As above; capturedMicros receives the steady-clock time (microseconds) at which
    // the block's first sample was captured (for a monitor source: when it plays).
    Read readBlock(std::uint8_t* dst, std::size_t capacity, std::size_t& recorded,
                   std::int64_t& capturedMicros);
    // Makes a blocked readBlock() return Woken at once (from any thread).
    void wake();

    AudioStatus lastStatus() const;

    // Sound the server gathers before it hands a fragment over: small, so that a block
    // is with us soon after its last sample was captured (and the capture clock, read
    // per fragment, is fresh). 20 ms: well under a picture period at 15 fps and one
    // MP3 frame, at about 50 wake-ups a second, which costs nothing measurable.
    static constexpr int kFragmentMs = 20;
    // The least sound the server keeps for a reader, in seconds: twice the longest
    // latency a PulseAudio source runs at, so a source that delivers in bursts that
    // long loses nothing between two reads.
    static constexpr int kMinQueuedSeconds = 4;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
