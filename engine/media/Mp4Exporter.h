#pragma once
// A recording (FLV or AVI, as the engine writes them) re-encoded into an MP4 that
// today's players and sites take: H.264 (libx264, yuv420p) and AAC, with the index
// at the front (+faststart), the same length and timing as the source.
//
// The result is written under a temporary name beside the target and put in place
// only when complete: a failure or a cancel leaves no partial file behind.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/UException.h"
#include "common/WorkerThread.h"

// Thrown by Mp4Exporter::run when the cancel flag was set.
class ExportCancelled : public UException {
public:
    ExportCancelled() : UException("The MP4 export was cancelled.") {}
};

class Mp4Exporter {
public:
    // x264 settings chosen for screen content; see Mp4Exporter.cpp for why.
    static constexpr const char* kPreset = "veryfast";
    static constexpr int kCrf = 18;

    struct Options {
        std::string source;
        std::string target;
        bool replace = false;  // an existing target is replaced (else the export fails)
    };

    explicit Mp4Exporter(Options options);
    ~Mp4Exporter();
    Mp4Exporter(const Mp4Exporter&) = delete;
    Mp4Exporter& operator=(const Mp4Exporter&) = delete;

    // Converts the whole file on the calling thread. progress gets 0..100 whenever the
    // whole percent changes. Throws ExportCancelled once cancel is seen set, UException
    // with a readable text on any failure.
    void run(const std::atomic<bool>& cancel, const std::function<void(int)>& progress);

private:
    struct State;
    Options options_;
};

// One export on a thread of its own, for the engine: progress (116), done (117 with the
// target) or failed (118: P2 1 when cancelled, the error text) go to the client.
class Mp4ExportJob {
public:
    explicit Mp4ExportJob(Mp4Exporter::Options options);
    // Asks the export to stop and waits for it (bounded); a job that does not end in
    // time is left to finish on its own.
    virtual ~Mp4ExportJob();
    Mp4ExportJob(const Mp4ExportJob&) = delete;
    Mp4ExportJob& operator=(const Mp4ExportJob&) = delete;

    // A target ending in ".gif" is made by GifExporter with this widest picture and
    // rate (0: its defaults).
    void setGifChoice(int maxWidth, int frameRate) {
        gifWidth_ = maxWidth;
        gifRate_ = frameRate;
    }
    void start();
    // The export on the calling thread, messages included.
    virtual void run();
    // The stop request: the export ends at its next packet and removes its output.
    void requestStop() { cancel_ = true; }
    bool join(int timeoutMs);
    bool finished() const { return done_; }

private:
    Mp4Exporter::Options options_;
    std::unique_ptr<WorkerThread> thread_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> done_{false};
    int gifWidth_ = 0;
    int gifRate_ = 0;
};
