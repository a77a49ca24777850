#pragma once
// What a recording or a voice-over takes from the settings, copied on the thread
// that starts it, before its own thread runs: a reload of the settings file
// (command 53) while it runs changes only the next one.
#include <string>

class CConfig;

struct RecordingSettings {
    int frameRate = 7;
    int width = 640;
    int height = 480;
    bool recordAudio = true;
    bool alternateEncoding = false;
    bool mp4 = false;  // MP4 (H.264 + AAC); a size of 0x0 is then the source's
    std::string compression;
    int maxQuantizer = 16;
    int device = 0;
    int volume = 65535;
    std::string soundSource = "mic";  // "mic", "desktop" or "both"
    int desktopVolume = 65535;
    bool lowQualityScaling = false;
    bool preserveRatio = true;
    bool positionMap = false;
    bool cursorWhileTyping = true;
    bool showKeys = false;
    std::string workFile;

    // The recording's: a frame rate outside 1..15 is logged and gives 7; for MP4 the
    // MP4 rate (1..60, else 30) and size.
    static RecordingSettings forRecording(const CConfig& cfg);
    // The voice-over's: a frame rate outside 1..1000 is logged and gives 15.
    static RecordingSettings forVoiceOver(const CConfig& cfg);
};
