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

    AudioStatus open(const AudioFormat& format);
    // Queues the bytes for playing; waits for room. Woken by wake() or a failure.
    AudioStatus write(const std::uint8_t* data, std::size_t bytes);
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
