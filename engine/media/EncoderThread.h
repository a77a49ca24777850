#pragma once
// The recording's encoder: on a periodic timer at the frame rate it cuts the
// capture region out of the frame buffer and converts it, scaled to the recording
// size, straight into the codec's pixel format in one pass; it draws the position
// map, branding text and pointer on small BGRX patches converted over that picture,
// and writes the picture with its real time through the FLV writer, keeping the sound in step. It obeys pause,
// resume, stop, frame-ready, pointer and input commands from its queue.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/capture/CursorPainter.h"
#include "engine/core/CaptureGeometry.h"
#include "engine/media/CodecPicture.h"
#include "engine/media/CWaveAudioMgr.h"
#include "engine/media/FrameComposer.h"
#include "engine/media/FramePacer.h"
#include "engine/media/RecordingDeps.h"
#include "engine/media/RecordingSettings.h"
#include "platform/Event.h"
#include "platform/Timer.h"

class FlashVideoEncoder;
class FrameSlots;

class EncoderThread {
public:
    static constexpr const char* kThreadName = "Encoder Thread";
    static constexpr int kDefaultRate = 7;
    // No tick and no command this long ends the recording.
    static constexpr int kSilenceMs = 15000;
    static constexpr int kLongRecordingSeconds = 1200;
    static constexpr int kBrandingSeconds = 15;
    static constexpr const char* kBrandingFont = FrameComposer::kBrandingFont;
    static constexpr double kBrandingPoints = FrameComposer::kBrandingPoints;
    static constexpr int kBrandingFromRight = FrameComposer::kBrandingFromRight;
    static constexpr int kBrandingFromBottom = FrameComposer::kBrandingFromBottom;

    // Status, progress and warnings go to the client through deps.outbound; the
    // region, the pointer, the zoom lock and the main queue come from deps too.
    explicit EncoderThread(const RecordingDeps& deps);
    virtual ~EncoderThread();
    EncoderThread(const EncoderThread&) = delete;
    EncoderThread& operator=(const EncoderThread&) = delete;

    // Before the thread starts: the slots the frame source publishes its pictures
    // in (4 bytes a pixel, stride width x 4), their pixel format and the command
    // queue. Writes the source size into the capture geometry and tells the client (83).
    // pictures may be null: black pictures.
    void AttachFrameBuffer(std::shared_ptr<FrameSlots> pictures, int width, int height,
                           int pixelFormat, CcmdQueue* queue);
    // Before the thread starts, on the thread that starts it: the settings the next
    // run records with (a run without them ends with an error).
    void UseSettings(const RecordingSettings& settings) { settings_ = settings; }
    // The next run starts paused; its clock starts at the first resume.
    void SetStartPaused(bool paused) { startPaused_ = paused; }
    // The thread body: one whole recording.
    void run();
    // Any thread, also when not running.
    void stopIt();
    bool IsRunning() const { return running_.load(); }

    struct Stats {
        int framesWritten = 0;
        int dropped = 0;
        int maxDrop = 0;
        double videoSeconds = 0;
        double audioSeconds = 0;
        bool soundActive = false;
    };
    // What the last run did (read after it ended).
    Stats LastStats() const { return stats_; }

    // --- the picture's geometry (FrameComposer's), under the names tests know ---
    using PositionMap = FrameComposer::PositionMap;
    static CaptureRect Destination(const CaptureRect& region, int outWidth, int outHeight,
                                   bool preserveRatio) {
        return FrameComposer::Destination(region, outWidth, outHeight, preserveRatio);
    }
    static CaptureRect ClampRegion(const CaptureRect& region, int bufWidth, int bufHeight) {
        return FrameComposer::ClampRegion(region, bufWidth, bufHeight);
    }
    static PositionMap MapFor(const CaptureRect& region, int srcWidth, int srcHeight, int outWidth,
                              int outHeight) {
        return FrameComposer::MapFor(region, srcWidth, srcHeight, outWidth, outHeight);
    }
    static void DrawText(std::uint8_t* bgr, int width, int height, int stride, int x, int y,
                         const std::string& text, std::uint8_t blue, std::uint8_t green,
                         std::uint8_t red, int alpha, int bytesPerPixel = 3) {
        FrameComposer::DrawText(bgr, width, height, stride, x, y, text, blue, green, red, alpha,
                                bytesPerPixel);
    }
    static CaptureRect TextArea(int x, int y, const std::string& text) {
        return FrameComposer::TextArea(x, y, text);
    }

private:
    void runLoop(const RecordingSettings& s);
    bool tick(const RecordingSettings& s);
    // The picture for this frame: composed anew when the screen changed in the region,
    // the pointer drawn when it moved.
    void preparePicture(const RecordingSettings& s);
    // Writes the due frame and repeats the picture for frames missed meanwhile.
    int writeDueFrames(long long due, long long videoMicros);
    void processCommands(bool fromTimer, const RecordingSettings& s);
    // Handles one command; false when a mouse press was handled or put aside and later
    // mouse commands of the batch must wait.
    void handle(const cmdData& c, bool fromTimer, bool& pressSeen, bool& shapeCopied,
                const RecordingSettings& s);
    void catchUpSound();
    // Puts one captured block (16-bit samples, its first captured at capturedMicros on
    // the steady clock) on the video clock: the first where it was captured, the rest
    // by sample count, with silence where the sound stays late for a while.
    void placeSound(const std::vector<std::uint8_t>& block, unsigned recorded, std::int64_t capturedMicros);
    // At a stop or a pause: waits (a little) for the sound captured up to the last
    // picture, which a source that delivers in bursts hands over late.
    void awaitSoundTail();
    // Hands samples (or silence when samples is null) to the writer, a frame at a time.
    void stageSound(const std::int16_t* samples, std::size_t count);
    // File time (s) at which the next sample handed over will be heard.
    double soundPosition() const;
    void padSound();
    void closeSound(bool discard);
    void resume();
    void post(int code, int p2 = 0, int p3 = 0, int p4 = 0, const std::string& text = {});
    void cleanup();

    RecordingDeps deps_;
    CoutboundQueue& outbound_;
    // Attached by the session.
    std::optional<RecordingSettings> settings_;
    FrameComposer composer_;
    FramePacer pacer_;
    int pixelFormat_ = 0;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    CcmdQueue* queue_ = nullptr;
    CmessageQueue<cmdData> privateQueue_;

    std::atomic<bool> running_{false};
    platform::Event wake_{"EncoderThreadEvent"};
    platform::Timer timer_;

    int outWidth_ = 640;
    int outHeight_ = 480;
    int frameRate_ = kDefaultRate;
    double pictureLead_ = 0;  // s the pictures stand before their time in the file

    std::unique_ptr<FlashVideoEncoder> writer_;

    CWaveAudioMgr wam;
    bool recordSound_ = false;
    bool soundActive_ = false;
    bool soundLossReported_ = false;
    std::int64_t lastLevelAt_ = 0;  // when the levels were last sent
    void reportLevels();
    int audioFrameBytes_ = 0;
    std::int16_t* samples_ = nullptr;  // owned by the writer
    // Samples waiting to make up a whole codec frame (interleaved).
    std::vector<std::int16_t> soundStage_;
    long long soundSamples_ = 0;   // per channel, handed to the writer or staged
    double soundDelay_ = 0;        // the audio encoder's delay, s
    bool soundAligned_ = false;    // the sound has been put on the video clock
    // Sound placed later than its capture time says, without a break: how much (s of
    // sound), since when (steady µs) and the least lateness meanwhile (s).
    double lateFor_ = 0;
    std::int64_t lateSince_ = 0;
    double lateLeast_ = 0;
    // The same for sound placed earlier than its capture time says (only in the first
    // seconds), and the samples still to leave out to move it there.
    double aheadFor_ = 0;
    std::int64_t aheadSince_ = 0;
    double aheadLeast_ = 0;
    long long soundToCut_ = 0;
    // How far (s) the sound placed since the first block was from its capture times,
    // at most each way (after them, before them): logged at the end.
    double soundAhead_ = 0, soundBehind_ = 0;
    // Sound captured before this (steady clock, µs) is not recorded: the start and
    // the last resume.
    std::int64_t soundFrom_ = 0;

    bool newFrame_ = false;
    bool pictureChanged_ = false;
    bool keysDrawn_ = false;  // keys or clicks are on the picture last composed
    CaptureRect changed_;

    bool startPaused_ = false;

    bool leftDown_ = false;
    bool rightDown_ = false;
    std::atomic<bool> cursorHidden_{false};
    int lastCursorX_ = 0;
    int lastCursorY_ = 0;

    int framesSinceReport_ = 0;
    double nextLongMark_ = kLongRecordingSeconds;
    long long brandingStart_ = 0;
    long long brandingLength_ = 0;
    Stats stats_;
};
