#pragma once
// The sound server's capture sources, as the wave-in device list.
//
// A device index is the position in the server's source list, in the server's own
// order (ascending source index). Monitor sources ("Monitor of ..." — what a sink
// plays) count like microphones: they are what a "stereo mix" input is elsewhere,
// and leaving them out would shift every index when a sink comes or goes. Whoever
// shows a device list and whoever opens a device by index must both use this list.
#include <string>
#include <vector>

#include "platform/AudioTypes.h"

namespace platform {

struct AudioSource {
    int index = 0;            // position in the list: the device index
    std::string name;         // the server's name, used to open it
    std::string description;  // what the user sees: the device name
    bool monitor = false;     // a sink's monitor rather than an input
    int channels = 0;
    int rate = 0;             // the source's own sample rate (0 when not known)
};

// Every source of the server the process talks to (PULSE_SERVER or the user's own).
// Bounded in time: a server that does not answer gives NotEnabled.
AudioStatus listAudioSources(std::vector<AudioSource>& out);

// The monitor of the default sink: what the desktop plays. BadDeviceId when the
// server has no default sink.
AudioStatus findDesktopSource(AudioSource& out);

// The source at a device index; BadDeviceId when there is none.
AudioStatus findAudioSource(int deviceIndex, AudioSource& out);

// Whether the server accepts this format for a stream (it resamples, so any valid
// PCM format is accepted).
bool audioFormatAccepted(const AudioFormat& format);

// Source volume on the mixer's scale: 0 silent, 65535 the source's normal level.
AudioStatus setSourceVolume(const std::string& sourceName, unsigned volume);
AudioStatus getSourceVolume(const std::string& sourceName, unsigned& volume);

}  // namespace platform
