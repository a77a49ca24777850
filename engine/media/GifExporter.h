#pragma once
// A recording (FLV, AVI or MP4) turned into an animated GIF for short clips, through
// FFmpeg's palette filters in two passes over the file: the first builds one palette
// for the whole clip (palettegen keeps a colour histogram, never the pictures), the
// second maps every picture onto it (paletteuse) and writes the GIF. Memory stays the
// same whatever the clip's length: one decoded picture at a time in each pass.
//
// Like the MP4 export, the result is written under a temporary name and put in place
// only when whole.
#include <atomic>
#include <functional>
#include <string>

class GifExporter {
public:
    // What a GIF is good for: small and smooth enough for a how-to step.
    static constexpr int kDefaultWidth = 640;
    static constexpr int kDefaultRate = 10;
    static constexpr int kMaxWidth = 1920;
    static constexpr int kMaxRate = 30;

    struct Options {
        std::string source;
        std::string target;
        bool replace = false;
        // The widest picture (narrower sources keep their size, the height follows the
        // shape) and the pictures per second; 0: the defaults above.
        int maxWidth = 0;
        int frameRate = 0;
    };

    // A target that asks for a GIF (its name ends in ".gif", any case).
    static bool IsGifTarget(const std::string& target);
    // The picture size for a source of width x height under maxWidth (0: the default).
    static void OutputSize(int width, int height, int maxWidth, int& outWidth, int& outHeight);

    explicit GifExporter(Options options) : options_(std::move(options)) {}

    // Same contract as Mp4Exporter::run: progress 0..100, ExportCancelled when cancel
    // is seen set, UException with a readable text on failure.
    void run(const std::atomic<bool>& cancel, const std::function<void(int)>& progress);

private:
    struct Pass;
    Options options_;
};
