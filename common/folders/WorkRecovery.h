#pragma once
// Knowing that a recording died with its work file open, and keeping that file.
//
// While a recording writes the work file, a marker file stands beside it
// ("KivexWrk.recording", holding the work file's name). A normal close removes
// it. A marker found when no recording runs (at engine start, or at the start of
// the next recording) means the engine was killed or the machine lost power: the
// work file is then moved aside to "KivexWrk-recovered-<start time>.flv|.avi" in
// the work folder, where nothing overwrites it, for `lumora recover` to finish.
#include <optional>
#include <string>
#include <vector>

namespace workrecovery {

// Writes the marker for workFile (durably: it must be on disk before the first
// picture is). False when it cannot be written; the recording goes on without.
bool markOpen(const std::string& workFile);

// Removes the marker beside workFile.
void clearMark(const std::string& workFile);

// Whether a marker stands in the work folder (ends in "/").
bool markerPresent(const std::string& workFolder);

struct Rescued {
    std::string path;       // where the cut-off recording now is
    std::string original;   // the work file it was
};

// When a marker stands in workFolder: moves the work file it names aside (a file
// with content only) and removes the marker. Never deletes or overwrites a file.
// Nothing when there was no marker or no content to keep. Logs what it did.
std::optional<Rescued> rescueDeadRecording(const std::string& workFolder);

// Cut-off recordings kept in workFolder, newest first.
std::vector<std::string> recoveredFiles(const std::string& workFolder);

// The text the client is shown about a rescued recording.
std::string noticeText(const Rescued& r);

}  // namespace workrecovery
