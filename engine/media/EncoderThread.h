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
#include "engine/media/RecordingSettings.h"
#include "platform/Event.h"
#include "platform/Timer.h"

class FlashVideoEncoder;
class FrameSlots;
struct AVFrame;
struct SwsContext;

class EncoderThread {
public:
    static constexpr const char* kThreadName = "Encoder Thread";
    static constexpr int kDefaultRate = 7;
    // No tick and no command this long ends the recording.
    static constexpr int kSilenceMs = 15000;
    static constexpr int kLongRecordingSeconds = 1200;
    static constexpr int kBrandingSeconds = 15;
    // The branding text starts this far in from the picture's right and bottom edges.
    // The branding text's font: the family asked for and its size in points.
    static constexpr const char* kBrandingFont = "Arial";
    static constexpr double kBrandingPoints = 8;
    static constexpr int kBrandingFromRight = 90;
    static constexpr int kBrandingFromBottom = 30;

    // Status, progress and warnings go to the client through outbound.
    explicit EncoderThread(CoutboundQueue& outbound = CoutboundQueue::instance());
    virtual ~EncoderThread();
    EncoderThread(const EncoderThread&) = delete;
    EncoderThread& operator=(const EncoderThread&) = delete;

    // Before the thread starts: the slots the frame source publishes its pictures
    // in (4 bytes a pixel, stride width x 4), their pixel format and the command
    // queue. Writes the source size into CaptureGeometry and tells the client (83).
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

    // --- geometry the tick uses; public so that it can be checked on its own ---
    // Where the region lands in the output: the whole output, or with preserve set and
    // a different aspect ratio, centred with bars (integer arithmetic).
    static CaptureRect Destination(const CaptureRect& region, int outWidth, int outHeight,
                                   bool preserveRatio);
    // The region cut down to the buffer; a region with no area is the whole buffer.
    static CaptureRect ClampRegion(const CaptureRect& region, int bufWidth, int bufHeight);
    struct PositionMap {
        bool draw = false;
        CaptureRect outer;  // the filled map
        CaptureRect inner;  // the one-pixel frame of the region
    };
    static PositionMap MapFor(const CaptureRect& region, int srcWidth, int srcHeight, int outWidth,
                              int outHeight);
    // Draws text in the branding font (antialiased; (x, y) is the top of its line, the
    // baseline one ascent below) onto a BGR (3 bytes a pixel) or BGRX (4) picture,
    // blended with colour (blue, green, red) at alpha/255. Nothing when no font exists.
    static void DrawText(std::uint8_t* bgr, int width, int height, int stride, int x, int y,
                         const std::string& text, std::uint8_t blue, std::uint8_t green,
                         std::uint8_t red, int alpha, int bytesPerPixel = 3);
    // The pixels DrawText may touch for text at (x, y).
    static CaptureRect TextArea(int x, int y, const std::string& text);

private:
    void runLoop(const RecordingSettings& s);
    bool tick(const RecordingSettings& s);
    void compose(const RecordingSettings& s);
    // The region of the frame buffer into rect d of the picture, scaled, in one pass.
    void convertRegion(const CaptureRect& region, const CaptureRect& d, bool lowQuality);
    // Reads area r of the picture out as BGRX, lets draw paint on it (a picture of r's
    // size; its first pixel is picture pixel left, top) and writes it back.
    void drawOnPatch(const CaptureRect& r,
                     const std::function<void(const PictureRef& patch, int left, int top)>& draw);
    void drawCursor(const CaptureRect& region);
    void processCommands(bool fromTimer, const RecordingSettings& s);
    // Handles one command; false when a mouse press was handled or put aside and later
    // mouse commands of the batch must wait.
    void handle(const cmdData& c, bool fromTimer, bool& pressSeen, bool& shapeCopied,
                const RecordingSettings& s);
    void catchUpSound();
    // Puts one captured block (16-bit samples, its first captured at capturedMicros on
    // the steady clock) where its capture time falls on the video clock.
    void placeSound(const std::vector<std::uint8_t>& block, unsigned recorded, std::int64_t capturedMicros);
    // Hands samples (or silence when samples is null) to the writer, a frame at a time.
    void stageSound(const std::int16_t* samples, std::size_t count);
    // File time (s) at which the next sample handed over will be heard.
    double soundPosition() const;
    void padSound();
    void closeSound(bool discard);
    void resume();
    long long elapsedMicros() const;
    void post(int code, int p2 = 0, int p3 = 0, int p4 = 0, const std::string& text = {});
    void cleanup();

    // Takes the newest whole picture the source published, if there is one newer
    // than the one held; buffer_ then points at it until the next take.
    void takePicture();

    CoutboundQueue& outbound_;
    // Attached by the session.
    std::optional<RecordingSettings> settings_;
    std::shared_ptr<FrameSlots> pictures_;
    // The picture held for composing (never written while held); null before the
    // first one arrives, or when no source is attached.
    const std::uint8_t* buffer_ = nullptr;
    int bufWidth_ = 0;
    int bufHeight_ = 0;
    int pixelFormat_ = 0;
    CcmdQueue* queue_ = nullptr;
    CmessageQueue<cmdData> privateQueue_;

    std::atomic<bool> running_{false};
    platform::Event wake_{"EncoderThreadEvent"};
    platform::Timer timer_;
    int periodMs_ = 143;

    int outWidth_ = 640;
    int outHeight_ = 480;
    int frameRate_ = kDefaultRate;
    long long unitMicros_ = 143000;

    std::unique_ptr<FlashVideoEncoder> writer_;
    AVFrame* picture_ = nullptr;  // owned by the writer, in the codec's pixel format
    codecpic::Layout layout_ = codecpic::Layout::Bgr24;
    bool pictureValid_ = false;
    SwsContext* sws_ = nullptr;
    std::array<int, 6> swsKey_{};  // what sws_ was made for
    std::vector<std::uint8_t> patch_;  // BGRX pixels of an area being drawn on
    std::vector<std::uint8_t> scaled_; // BGR24 region scaled for an RGB32 picture
    codecpic::SavedArea cursorSave_;   // what the pointer covers, in the codec's format
    CaptureRect dest_;
    CaptureRect composedRegion_;  // the screen area the picture shows

    CWaveAudioMgr wam;
    bool recordSound_ = false;
    bool soundActive_ = false;
    bool soundLossReported_ = false;
    int audioFrameBytes_ = 0;
    std::int16_t* samples_ = nullptr;  // owned by the writer
    // Samples waiting to make up a whole codec frame (interleaved).
    std::vector<std::int16_t> soundStage_;
    long long soundSamples_ = 0;   // per channel, handed to the writer or staged
    double soundDelay_ = 0;        // the audio encoder's delay, s
    bool soundAligned_ = false;    // the sound has been put on the video clock
    // Sound captured before this (steady clock, µs) is not recorded: the start and
    // the last resume.
    std::int64_t soundFrom_ = 0;

    bool newFrame_ = false;
    bool pictureChanged_ = false;
    CaptureRect changed_;

    bool paused_ = false;
    bool startPaused_ = false;
    long long pauseStart_ = 0;
    long long pausedTotal_ = 0;
    std::int64_t startTime_ = 0;  // steady clock, microseconds

    bool leftDown_ = false;
    bool rightDown_ = false;
    std::atomic<bool> cursorHidden_{false};
    int lastCursorX_ = 0;
    int lastCursorY_ = 0;
    CursorPainter painter_;

    int framesWritten_ = 0;
    int framesSinceReport_ = 0;
    int dropped_ = 0;
    int maxDrop_ = 0;
    double nextLongMark_ = kLongRecordingSeconds;
    long long brandingStart_ = 0;
    long long brandingLength_ = 0;
    Stats stats_;
};
