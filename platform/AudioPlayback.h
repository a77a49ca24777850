#pragma once
// A playback stream on the default sink. write() blocks while the server's buffer
// is full, so a writer thread paces itself on the sound card.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/AudioTypes.h"

namespace platform {

class AudioPlayback {
public:
    AudioPlayback();
    ~AudioPlayback();
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    AudioStatus open(const AudioFormat& format, const char* streamName = "Lumora microphone test");
    // Queues the bytes for playing; waits for room. Woken by wake() or a failure.
    AudioStatus write(const std::uint8_t* data, std::size_t bytes);
    // Queues as much as fits now; without room waits at most timeoutMs for some.
    // written says how much went; a wait that ends without room is no error.
    AudioStatus writeSome(const std::uint8_t* data, std::size_t bytes, std::size_t& written, int timeoutMs);
    // Holds (corks) or releases the stream; what is queued stays queued.
    AudioStatus setPaused(bool paused);
    // How long until a byte written now is heard (server buffer + sink), in microseconds.
    AudioStatus latency(std::uint64_t& usec);
    // Plays out what is queued; returns when it has been played (or after a bound).
    AudioStatus drain();
    // Drops what is queued and not yet played.
    AudioStatus flush();
    void wake();
    void close();
    bool isOpen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
