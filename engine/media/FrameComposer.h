#pragma once
// The recording's picture: takes the newest whole picture the frame source published,
// cuts the capture region out of it and converts it once, scaled to the recording
// size, straight into the codec's pixel format; draws the position map, the branding
// text and the pointer on small BGRX patches converted over that picture. Used by the
// encoder thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/capture/CursorPainter.h"
#include "engine/core/CaptureGeometry.h"
#include "engine/media/CodecPicture.h"
#include "engine/media/RecordingSettings.h"
#include "platform/TextRaster.h"

class FrameSlots;
struct AVFrame;
struct SwsContext;

class FrameComposer {
public:
    // The branding text's font: the family asked for and its size in points.
    static constexpr const char* kBrandingFont = "Arial";
    static constexpr double kBrandingPoints = 8;
    // The branding text starts this far in from the picture's right and bottom edges.
    static constexpr int kBrandingFromRight = 90;
    static constexpr int kBrandingFromBottom = 30;

    FrameComposer() = default;
    ~FrameComposer();
    FrameComposer(const FrameComposer&) = delete;
    FrameComposer& operator=(const FrameComposer&) = delete;

    // The slots the frame source publishes in (4 bytes a pixel, stride width x 4);
    // null: black pictures. Releases the slots held before.
    void attachSource(std::shared_ptr<FrameSlots> pictures, int width, int height);
    bool hasSource() const { return pictures_ != nullptr; }
    // The source's size (0 x 0 without a source).
    int sourceWidth() const { return bufWidth_; }
    int sourceHeight() const { return bufHeight_; }
    // A source picture is held.
    bool holdsPicture() const { return buffer_ != nullptr; }

    // A recording begins: picture is the writer's, in the codec's pixel format; it
    // starts black, with nothing composed and no pointer saved.
    void begin(AVFrame* picture, int pixelFormat, int outWidth, int outHeight);
    // The recording ended: the writer's picture is gone; the scaler is freed.
    void end();
    AVFrame* picture() const { return picture_; }
    // A picture has been composed since begin().
    bool valid() const { return valid_; }
    // The screen area the picture shows, as last composed.
    const CaptureRect& composedRegion() const { return composedRegion_; }

    // Takes the newest whole picture the source published, if there is one newer
    // than the one held; the one held is never written by the source meanwhile.
    void takePicture();
    // The held picture's region into the recording picture with its overlays: the
    // position map when the settings ask for it, the branding text when branding.
    void compose(const CaptureRect& region, const RecordingSettings& s, bool branding);
    // Draws the pointer for the capture region; composed: the picture was just
    // composed (no pointer on it to take off first).
    void drawCursor(const CaptureRect& region, bool composed, bool leftDown, bool rightDown);
    CursorPainter& painter() { return painter_; }
    // Keys and clicks over the composed picture: the label in a dark box at the
    // bottom middle, and a ring widening around the pointer for each click
    // (ringAges: each click's age in ms, below KeyOverlay::kRingMs). Call after
    // compose(): what it draws goes with the next compose.
    void drawKeys(const CaptureRect& region, const std::string& label, const std::vector<long long>& ringAges);

    // --- geometry; public so that it can be checked on its own ---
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
    // Where drawKeys puts the label's box in a picture of outWidth x outHeight; empty
    // without a font. The text is white on black at 75 %.
    static CaptureRect KeyLabelBox(const std::string& label, int outWidth, int outHeight);
    // The label's size in points for a picture outHeight high.
    static double KeyLabelPoints(int outHeight);
    // A click ring's radius (at its middle) at an age in ms.
    static int RingRadius(long long ageMs);
    // The pixels DrawText may touch for text at (x, y).
    static CaptureRect TextArea(int x, int y, const std::string& text);

private:
    // How far past a row's end swscale's input readers may look: one vector register
    // of the widest kind it uses (AVX-512), as FFmpeg pads its own buffers.
    static constexpr std::size_t kScalerOverread = 64;

    // The region of the frame buffer into rect d of the picture, scaled, in one pass.
    void convertRegion(const CaptureRect& region, const CaptureRect& d, bool lowQuality);
    // Reads area r of the picture out as BGRX, lets draw paint on it (a picture of r's
    // size; its first pixel is picture pixel left, top) and writes it back.
    void drawOnPatch(const CaptureRect& r,
                     const std::function<void(const PictureRef& patch, int left, int top)>& draw);
    void freeScaler();

    std::shared_ptr<FrameSlots> pictures_;
    // The picture held for composing (never written while held); null before the
    // first one arrives, or when no source is attached.
    const std::uint8_t* buffer_ = nullptr;
    int bufWidth_ = 0;
    int bufHeight_ = 0;

    AVFrame* picture_ = nullptr;  // owned by the writer, in the codec's pixel format
    codecpic::Layout layout_ = codecpic::Layout::Bgr24;
    int outWidth_ = 0;
    int outHeight_ = 0;
    bool valid_ = false;
    SwsContext* sws_ = nullptr;
    std::array<int, 6> swsKey_{};      // what sws_ was made for
    std::vector<std::uint8_t> patch_;  // BGRX pixels of an area being drawn on
    std::vector<std::uint8_t> scaled_; // BGR24 region scaled for an RGB32 picture
    std::vector<std::uint8_t> lastRow_; // the picture's last row, with room after it
    codecpic::SavedArea cursorSave_;   // what the pointer covers, in the codec's format
    CaptureRect dest_;
    CaptureRect composedRegion_;
    // The key label last rendered (rendering takes longer than drawing).
    std::string keyText_;
    double keyPoints_ = 0;
    platform::TextMask keyMask_;
    CursorPainter painter_;
};
