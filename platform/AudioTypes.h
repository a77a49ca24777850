#pragma once
// Terms shared by the sound pieces of the layer: a PCM format and the result of a
// sound-server call, numbered as the wave results the engine's texts are keyed by.
#include <string>

namespace platform {

// Result numbers of a sound call; the engine turns them into its own texts.
enum class AudioResult : unsigned {
    Ok = 0,
    Unspecified = 1,
    BadDeviceId = 2,       // no such source
    NotEnabled = 3,        // the server did not answer in time
    Allocated = 4,         // busy
    InvalidHandle = 5,     // the stream is not (or no longer) usable
    NoDriver = 6,          // no sound server to talk to, or it went away
    NoMemory = 7,
    NotSupported = 8,
    BadErrorNumber = 9,
    InvalidFlag = 10,
    InvalidParameter = 11,
    HandleBusy = 12,
    BadFormat = 32,        // the server refused the sample format
    StillPlaying = 33,
    Unprepared = 34,
};

struct AudioStatus {
    AudioResult result = AudioResult::Ok;
    std::string detail;  // the server's own words, for a detail log line
    bool ok() const { return result == AudioResult::Ok; }
    unsigned number() const { return static_cast<unsigned>(result); }
};

// Interleaved PCM: 16-bit signed little-endian or 8-bit unsigned samples.
struct AudioFormat {
    int channels = 0;
    int bitsPerSample = 0;
    int samplesPerSecond = 0;
    int blockAlign() const { return bitsPerSample * channels / 8; }
    int bytesPerSecond() const { return samplesPerSecond * blockAlign(); }
    bool operator==(const AudioFormat&) const = default;
};

}  // namespace platform
