#pragma once
// Finishing a recording whose writer died (engine killed, power lost): the packets
// that reached the file are copied into a new file of the same container, which
// then gets the closing parts the dead writer never wrote (FLV: duration and size
// in its metadata; AVI: header sizes, frame counts and the index). A packet cut
// off mid-write at the end is left out.
#include <string>

#include "common/UException.h"

struct RecoveryReport {
    std::string container;       // "flv", "avi" or "mp4"
    double seconds = 0;          // length of the result
    long long videoPackets = 0;
    long long audioPackets = 0;
    long long dropped = 0;       // cut-off or out-of-order packets left out
};

// The file is a recording, but it was cut off before its first picture.
class NothingToRecover : public UException {
public:
    using UException::UException;
};

// For a command-line program: the media libraries' own messages (about the torn
// packets recovery leaves out anyway) are not shown; the exceptions say what matters.
void quietMediaLibraries();

// "flv", "avi" or "mp4" by the file's first bytes; empty when it starts as none.
std::string recordingContainer(const std::string& path);

// Reads source and writes target in the same container. The result is written
// beside target under a temporary name and moved into place only when complete;
// an existing target is never replaced. Throws NothingToRecover for a file with
// no picture in it, UException with a clear reason otherwise (not a recording,
// cannot write target).
// An MP4 result (also from a fragmented MP4, the MP4 recording's work file) is a
// plain MP4 with its index in front of the media.
RecoveryReport recoverRecording(const std::string& source, const std::string& target);

// The MP4 recording's end: its fragmented work file is rewritten as a plain MP4
// with the index in front, replacing it only once complete. Throws UException.
RecoveryReport finishMp4InPlace(const std::string& path);
