/*
 * Builds the per-run settings copy for a recording or a voice-over from CConfig. A shared helper
 * copies the fields both use, then each factory checks the frame-rate text its own way, logging at
 * level 2 and using a default when the value is out of range; the MP4 path also replaces the size
 * with the MP4 one.
 */
#include "engine/media/RecordingSettings.h"

#include <cstdio>
#include <cstdlib>

#include "common/config/CConfig.h"
#include "common/log/Log.h"

namespace {

// Copies everything the two factories share and leaves frameRate at its default for them to set.
// Scaling counts as low quality only for the exact text "lq".
RecordingSettings common(const CConfig& cfg) {
    RecordingSettings s;
    s.width = cfg.recWidth;
    s.height = cfg.recHeight;
    s.recordAudio = cfg.recordAudio;
    s.alternateEncoding = cfg.alternateEncoding;
    s.mp4 = cfg.mp4Recording;
    s.compression = cfg.compression;
    s.maxQuantizer = cfg.maxQuantizer;
    s.device = cfg.recordingDeviceIndex;
    s.volume = cfg.volume;
    s.soundSource = cfg.soundSource;
    s.desktopVolume = cfg.desktopVolume;
    s.lowQualityScaling = cfg.scaling == "lq";
    s.preserveRatio = cfg.preserveScaleRatio;
    s.positionMap = cfg.recordPositionMap;
    s.cursorWhileTyping = cfg.recordCursorWhileTyping;
    s.showKeys = cfg.showKeysAndClicks;
    s.workFile = cfg.workFilePath();
    return s;
}

}  // namespace

RecordingSettings RecordingSettings::forRecording(const CConfig& cfg) {
    // The encoder's key-frame and timer arithmetic is made for 1..15 pictures a second.
    constexpr int kDefaultRate = 7;
    constexpr unsigned kRateLimit = 16;
    RecordingSettings s = common(cfg);
    if (s.mp4) {
        constexpr int kMp4DefaultRate = 30;
        constexpr int kMp4RateLimit = 60;
        const int mp4Rate = std::atoi(cfg.mp4FrameRate.c_str());
        // atoi gives 0 for text that is not a number, so "abc" falls back to 30 fps just like "0"
        // or "61".
        if (mp4Rate <= 0 || mp4Rate > kMp4RateLimit) {
            logLine(2, "Configuration error - mp4FrameRate contains invalid value: " + cfg.mp4FrameRate +
                           ". Default to 30 fps.");
            s.frameRate = kMp4DefaultRate;
        } else {
            s.frameRate = mp4Rate;
        }
        // Both or neither: a half-given size means the screen's.
        const bool sized = cfg.mp4Width > 0 && cfg.mp4Height > 0;
        // Example: mp4Width 1280 with mp4Height 0 gives 0x0, which also overwrites the recWidth
        // and recHeight that common copied.
        s.width = sized ? cfg.mp4Width : 0;
        s.height = sized ? cfg.mp4Height : 0;
        return s;
    }
    const int rate = std::atoi(cfg.frameRate.c_str());
    // The unsigned cast lets one test reject negatives too. "-3" becomes a huge unsigned value
    // above 16 and gives 7, as do "0", "abc" (atoi gives 0) and "16".
    if (rate == 0 || static_cast<unsigned>(rate) >= kRateLimit) {
        logLine(2, "Configuration error - FrameRate contains invalid value: " + cfg.frameRate +
                       ". Default to 7 fps.");
        s.frameRate = kDefaultRate;
    } else {
        s.frameRate = rate;
    }
    return s;
}

RecordingSettings RecordingSettings::forVoiceOver(const CConfig& cfg) {
    // The voice-over only ticks for its reports; any rate a timer can keep will do.
    constexpr int kDefaultRate = 15;
    constexpr int kRateLimit = 1000;
    RecordingSettings s = common(cfg);
    const int rate = std::atoi(cfg.frameRate.c_str());
    // A negative or absurd rate would give no usable timer period.
    if (rate <= 0 || rate > kRateLimit) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "Configuration error - FrameRate contains invalid value: %s. Defaulting to 15 fps.",
                      cfg.frameRate.c_str());
        logLine(2, line);
        s.frameRate = kDefaultRate;
    } else {
        s.frameRate = rate;
    }
    return s;
}
