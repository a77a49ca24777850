/*
 * Turns numeric wave-audio results into message text. waveCheck throws that text as UException,
 * and waveReport logs it at level 2 with a caller's suffix. The AudioStatus overloads do nothing
 * when the status is ok; otherwise they log the sound server's detail at level 5 and pass the
 * number on.
 */
#include "engine/media/WaveResult.h"

#include "common/UException.h"
#include "common/log/Log.h"

std::string waveResultText(unsigned result) {
    switch (result) {
    case 1: return "Unspecified multimedia error";
    case 2: return "Specified device identifier is out of range";
    case 3: return "Driver failed enable";
    case 4: return "Specified resource is already allocated";
    case 5: return "Specified device handle is invalid";
    case 6: return "No device driver is present";
    case 7: return "Unable to allocate or lock memory.";
    case 8: return "Function isn't supported";
    case 9: return "Error value out of range";
    case 10: return "Invalid flag passed";
    case 11: return "Invalid parameter passed";
    case 12: return "Handle being used simultaneously on another thread (eg callback)";
    case 32: return "Attempted to open with an unsupported waveform-audio format.";
    case 33: return "There are still buffers in the queue.";
    case 34: return "The buffer pointed to by the pwh parameter hasn't been prepared.";
    // A number outside the table keeps its value in the text, e.g. 13 gives "Unknown error, number
    // 13".
    default: return "Unknown error, number " + std::to_string(result);
    }
}

void waveCheck(unsigned result) {
    // 0 means success and throws nothing.
    if (result != 0) throw UException(waveResultText(result));
}

void waveCheck(const platform::AudioStatus& status) {
    if (status.ok()) return;
    // The detail is logged before the throw, since the throw ends the call.
    if (!status.detail.empty()) logLine(5, "Sound server: " + status.detail);
    waveCheck(status.number());
}

void waveReport(unsigned result, const char* tag) {
    // tag is appended directly with no separator, so callers supply their own spacing.
    if (result != 0) logLine(2, waveResultText(result) + tag);
}

void waveReport(const platform::AudioStatus& status, const char* tag) {
    if (status.ok()) return;
    waveReport(status.number(), tag);
    // Here the detail follows the level 2 line instead of preceding it.
    if (!status.detail.empty()) logLine(5, "Sound server: " + status.detail);
}
