#pragma once
// The writer's picture in its codec's own pixel format, and the conversions the
// encoder thread needs on it: the screen's BGRX (4 bytes a pixel, blue first, the
// fourth byte ignored) written straight into it, small BGRX patches read out of it
// and written back (so overlays are drawn on the pixels they cover), and a save of
// an area in the codec's format so a moved pointer can be taken off again exactly.
#include <cstdint>
#include <vector>

#include "engine/core/CaptureGeometry.h"

struct AVFrame;

namespace codecpic {

// The codec pixel formats of the recording profiles.
enum class Layout {
    Bgr24,       // Screen Video
    Bgra,        // HuffYUV (FFmpeg RGB32 on a little-endian machine)
    Yuv420,      // Sorenson H.263: BT.601, limited range
    Yuv420Full,  // Motion JPEG: BT.601, full range
};

// The layout of an FFmpeg pixel format; throws UException for any other format.
Layout LayoutOf(int avPixelFormat);

// Patches and saves of 4:2:0 pictures start and end on even pixels, so that no
// chroma sample is shared with pixels outside them.
CaptureRect Aligned(Layout layout, const CaptureRect& r, int pictureWidth, int pictureHeight);

// BGRX pixels (rect r's size, rows srcStride bytes apart) into rect r of the picture.
// Chroma of a 4:2:0 picture is the mean of the block's pixels inside r.
void FromBgrx(const std::uint8_t* src, int srcStride, AVFrame* picture, Layout layout,
              const CaptureRect& r);

// Rect r of the picture as BGRX (fourth byte 255), rows dstStride bytes apart.
void ToBgrx(const AVFrame* picture, Layout layout, const CaptureRect& r, std::uint8_t* dst,
            int dstStride);

// Opaque black over the whole picture.
void FillBlack(AVFrame* picture, Layout layout);

// The bytes of one area of a picture, in the picture's own format.
class SavedArea {
public:
    // r must be Aligned for the layout and inside the picture.
    void Save(const AVFrame* picture, Layout layout, const CaptureRect& r);
    // Puts the saved bytes back; nothing when none are held or they do not fit.
    void Restore(AVFrame* picture) const;
    void Clear() { area_ = {}; }
    const CaptureRect& Area() const { return area_; }

private:
    Layout layout_ = Layout::Bgr24;
    int format_ = -1;  // the picture's FFmpeg pixel format when saved
    CaptureRect area_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace codecpic
