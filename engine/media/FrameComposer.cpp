/*
 * Builds each encoder picture from the newest captured screen buffer. The chosen region of the
 * 32-bit BGRX screen is copied or scaled into the codec picture, letterboxed when the ratio is
 * kept, and then a position map, branding text, pointer, click rings and a key label are painted
 * over it. Calls go in this order: attachSource, then begin with the AVFrame, then takePicture and
 * compose for each picture, then drawCursor and drawKeys on top, and end last. Every overlay goes
 * through drawOnPatch, which turns a rectangle of the codec picture into a BGRX patch, lets a
 * callback paint on it and writes it back. The swscale context is cached under a key of sizes,
 * format and flags.
 */
#include "engine/media/FrameComposer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "common/UException.h"
#include "common/config/WebService.h"
#include "common/log/Log.h"
#include "engine/capture/FrameSlots.h"
#include "engine/capture/KeyOverlay.h"
#include "platform/TextRaster.h"

namespace {

// The branding text's mask, rendered once per text: the font and the text never
// change while the engine runs.
const platform::TextMask& brandingMask(const std::string& text) {
    // Both statics are shared by every composer and every thread, so the lock covers the lookup
    // and the insertion together.
    static std::mutex mutex;
    static std::map<std::string, platform::TextMask> masks;
    std::lock_guard lock(mutex);
    auto it = masks.find(text);
    if (it == masks.end()) {
        it = masks.emplace(text, platform::renderText(FrameComposer::kBrandingFont,
                                                      FrameComposer::kBrandingPoints, text))
                 .first;
        // An empty mask is still stored, so the warning appears once per text and later calls get
        // the empty mask, which draws nothing.
        if (it->second.empty())
            logLine(2, "EncoderThread: no font for the branding text (" +
                           std::string(FrameComposer::kBrandingFont) + "); it is left out");
    }
    // The reference stays valid after the lock is released because std::map nodes never move and
    // nothing is erased.
    return it->second;
}

// Fills r (picture coordinates) on a patch whose first pixel is picture pixel (ox, oy).
void fillRect(const PictureRef& p, int ox, int oy, const CaptureRect& r, std::uint8_t b,
              std::uint8_t g, std::uint8_t rd) {
    // Converts picture coordinates to patch coordinates and clips them to the patch. Example:
    // r.left 100, width 20, ox 90 and a patch 25 wide give x0 = 10 and x1 = min(30, 25) = 25.
    const int x0 = std::max(r.left - ox, 0), y0 = std::max(r.top - oy, 0);
    const int x1 = std::min(r.left + r.width - ox, p.width);
    const int y1 = std::min(r.top + r.height - oy, p.height);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* d = p.data + static_cast<std::size_t>(y) * p.stride +
                          static_cast<std::size_t>(x0) * p.bytesPerPixel;
        for (int x = x0; x < x1; ++x, d += p.bytesPerPixel) {
            // Only the first three bytes are written, so the fourth byte of a 4-byte pixel keeps
            // its value.
            d[0] = b;
            d[1] = g;
            d[2] = rd;
        }
    }
}

// A one-pixel frame inside r.
void frameRect(const PictureRef& p, int ox, int oy, const CaptureRect& r, std::uint8_t b,
               std::uint8_t g, std::uint8_t rd) {
    // The strips are one pixel longer than r, so the frame covers columns left through left+width
    // and rows top through top+height.
    fillRect(p, ox, oy, {r.left, r.top, r.width + 1, 1}, b, g, rd);
    fillRect(p, ox, oy, {r.left, r.top + r.height, r.width + 1, 1}, b, g, rd);
    fillRect(p, ox, oy, {r.left, r.top, 1, r.height + 1}, b, g, rd);
    fillRect(p, ox, oy, {r.left + r.width, r.top, 1, r.height + 1}, b, g, rd);
}

// The smallest rectangle holding both.
CaptureRect unite(const CaptureRect& a, const CaptureRect& b) {
    const int l = std::min(a.left, b.left), t = std::min(a.top, b.top);
    const int r = std::max(a.left + a.width, b.left + b.width);
    const int bt = std::max(a.top + a.height, b.top + b.height);
    // Example: {0,0,10,10} and {5,5,10,10} give {0,0,15,15}.
    return {l, t, r - l, bt - t};
}

}  // namespace

FrameComposer::~FrameComposer() { freeScaler(); }

// Nulls the pointer so that end and the destructor can both call it.
void FrameComposer::freeScaler() {
    if (sws_) {
        sws_freeContext(sws_);
        sws_ = nullptr;
    }
}

void FrameComposer::attachSource(std::shared_ptr<FrameSlots> pictures, int width, int height) {
    // The old source is released before it is replaced, and buffer_ is cleared because it pointed
    // at that source's pixels.
    if (pictures_) pictures_->release();
    pictures_ = std::move(pictures);
    buffer_ = nullptr;
    // With no source the sizes become 0, and compose then skips the position map.
    bufWidth_ = pictures_ ? width : 0;
    bufHeight_ = pictures_ ? height : 0;
}

// Blanks the picture and clears the saved pointer pixels, so the first drawCursor has nothing to
// restore. valid_ stays false until compose runs.
void FrameComposer::begin(AVFrame* picture, int pixelFormat, int outWidth, int outHeight) {
    picture_ = picture;
    outWidth_ = outWidth;
    outHeight_ = outHeight;
    layout_ = codecpic::LayoutOf(pixelFormat);
    valid_ = false;
    cursorSave_.Clear();
    codecpic::FillBlack(picture_, layout_);
    dest_ = {0, 0, outWidth_, outHeight_};
    painter_.ResetSaveUnder();
}

void FrameComposer::end() {
    freeScaler();
    picture_ = nullptr;
    valid_ = false;
}

void FrameComposer::takePicture() {
    if (!pictures_) return;
    FrameSlots::Picture p;
    // When no new picture is available, buffer_ keeps the previous pixels and compose repeats the
    // last screen.
    if (pictures_->takeNewest(p)) buffer_ = p.pixels;
}

// A region with no size means the whole buffer. Otherwise left and top are clamped into the
// buffer, the right and bottom edges are clipped, and each size is at least 1. Example: bw 1920
// and r {1900, 0, 100, 50} give left 1900, right min(2000, 1920) and width 20.
CaptureRect FrameComposer::ClampRegion(const CaptureRect& r, int bw, int bh) {
    if (bw <= 0 || bh <= 0) return {0, 0, 0, 0};
    if (r.width <= 0 || r.height <= 0) return {0, 0, bw, bh};
    CaptureRect c;
    c.left = std::clamp(r.left, 0, bw - 1);
    c.top = std::clamp(r.top, 0, bh - 1);
    // 64-bit: a client may send anything.
    const long long right = std::min<long long>(static_cast<long long>(r.left) + r.width, bw);
    const long long bottom = std::min<long long>(static_cast<long long>(r.top) + r.height, bh);
    c.width = static_cast<int>(std::max<long long>(right - c.left, 1));
    c.height = static_cast<int>(std::max<long long>(bottom - c.top, 1));
    return c;
}

// Letterboxes the region into the output when preserve is set. Ratios are compared in thousandths,
// so nearly equal ratios fill the whole output. Example: 1600x1200 (1333) into 1920x1080 (1777)
// gives height 1080, width 1080*1600/1200 = 1440 and left (1920-1440)/2 = 240.
CaptureRect FrameComposer::Destination(const CaptureRect& region, int ow, int oh, bool preserve) {
    CaptureRect d{0, 0, ow, oh};
    if (!preserve || region.width <= 0 || region.height <= 0 || oh <= 0) return d;
    const long long regionRatio = static_cast<long long>(region.width) * 1000 / region.height;
    const long long outRatio = static_cast<long long>(ow) * 1000 / oh;
    if (regionRatio == outRatio) return d;
    if (regionRatio > outRatio) {
        d.width = ow;
        d.height = static_cast<int>(static_cast<long long>(ow) * region.height / region.width);
        d.left = 0;
        d.top = (oh - d.height) / 2;
    } else {
        d.height = oh;
        d.width = static_cast<int>(static_cast<long long>(oh) * region.width / region.height);
        d.top = 0;
        d.left = (ow - d.width) / 2;
    }
    d.width = std::max(d.width, 1);
    d.height = std::max(d.height, 1);
    return d;
}

FrameComposer::PositionMap FrameComposer::MapFor(const CaptureRect& region, int sw, int sh, int ow,
                                                 int oh) {
    PositionMap m;
    if (sw <= 0 || sh <= 0 || ow <= 0 || oh <= 0) return m;
    // The map is 40 pixels wide, 10 pixels from the top and 50 from the right edge, and its height
    // follows the screen's ratio. Example: a 1920x1080 screen gives 1080*40/1920 = 22.
    const int mapHeight = sh * 40 / sw;
    m.outer = {ow - 50, 10, 40, mapHeight};
    int iw = static_cast<int>(40LL * region.width / sw);
    // Example on that screen: a 960x540 region gives iw 20 and ih 22*540/1080 = 11. Both are
    // stored minus one because frameRect draws one pixel past the width and height.
    int ih = static_cast<int>(static_cast<long long>(mapHeight) * region.height / sh);
    iw = std::min(iw, ow - 10);
    ih = std::min(ih, mapHeight + 10);
    // The region's place in the screen, scaled to the map.
    const int il = (ow - 50) + static_cast<int>(40.0 * region.left / sw);
    const int it = 10 + static_cast<int>(static_cast<double>(mapHeight) * region.top / sh);
    m.inner = {il, it, iw - 1, ih - 1};
    // The whole screen: nothing worth showing.
    m.draw = !(il == m.outer.left && it == m.outer.top && m.inner.width == m.outer.width - 1 &&
               m.inner.height == m.outer.height - 1);
    return m;
}

// Uses the same cached mask as DrawText, so the area measured here matches what gets drawn.
CaptureRect FrameComposer::TextArea(int x, int y, const std::string& text) {
    const platform::TextMask& mask = brandingMask(text);
    return {x, y, mask.width, mask.height};
}

void FrameComposer::DrawText(std::uint8_t* bgr, int width, int height, int stride, int x, int y,
                             const std::string& text, std::uint8_t blue, std::uint8_t green,
                             std::uint8_t red, int alpha, int bytesPerPixel) {
    const platform::TextMask& mask = brandingMask(text);
    const int a = std::clamp(alpha, 0, 255);
    // Any pixel size other than 4 is treated as 3 bytes.
    const int bpp = bytesPerPixel == 4 ? 4 : 3;
    const std::uint8_t colour[3] = {blue, green, red};
    for (int row = 0; row < mask.height; ++row) {
        const int py = y + row;
        // Clips row by row and pixel by pixel, so text that hangs off any edge is cut rather than
        // refused.
        if (py < 0 || py >= height) continue;
        for (int col = 0; col < mask.width; ++col) {
            const int px = x + col;
            if (px < 0 || px >= width) continue;
            // The brush's alpha times the glyph's coverage: antialiased edges.
            const int w = (mask.coverage[static_cast<std::size_t>(row) * mask.width + col] * a + 127) / 255;
            if (w == 0) continue;
            std::uint8_t* p = bgr + static_cast<std::size_t>(py) * stride + static_cast<std::size_t>(px) * bpp;
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>((colour[k] * w + p[k] * (255 - w) + 127) / 255);
        }
    }
}

void FrameComposer::compose(const CaptureRect& region, const RecordingSettings& s, bool branding) {
    // The region is recorded whether or not there is a screen to copy.
    composedRegion_ = region;
    if (!buffer_ || region.width <= 0) {
        // No screen to copy: a black picture keeps the file going.
        codecpic::FillBlack(picture_, layout_);
        dest_ = {0, 0, outWidth_, outHeight_};
    } else {
        const CaptureRect d = Destination(region, outWidth_, outHeight_, s.preserveRatio);
        // A letterboxed destination is blanked first, so the bars are black instead of holding the
        // previous picture's pixels.
        if (d.width != outWidth_ || d.height != outHeight_) codecpic::FillBlack(picture_, layout_);
        dest_ = d;
        convertRegion(region, d, s.lowQualityScaling);
    }

    // The map needs the screen size, so it is left out when no source is attached.
    if (s.positionMap && bufWidth_ > 0) {
        const PositionMap m = MapFor(region, bufWidth_, bufHeight_, outWidth_, outHeight_);
        if (m.draw) {
            // The inner rectangle is grown by one here to cover the frame's extra column and row,
            // so the patch holds the whole frame.
            const CaptureRect inner{m.inner.left, m.inner.top, m.inner.width + 1, m.inner.height + 1};
            drawOnPatch(unite(m.outer, inner), [&](const PictureRef& p, int ox, int oy) {
                fillRect(p, ox, oy, m.outer, 0x00, 0x64, 0x00);
                frameRect(p, ox, oy, m.inner, 0x00, 0xFF, 0xFF);
            });
        }
    }
    if (branding) {
        // The text is placed at fixed offsets from the bottom-right corner, and drawOnPatch clips
        // it to the picture.
        const int x = outWidth_ - kBrandingFromRight, y = outHeight_ - kBrandingFromBottom;
        drawOnPatch(TextArea(x, y, kWebServiceHost), [&](const PictureRef& p, int ox, int oy) {
            // The text origin moves by the patch origin, like every drawing done inside a patch.
            DrawText(p.data, p.width, p.height, p.stride, x - ox, y - oy, kWebServiceHost, 0x00, 0x80,
                     0x00, 0xE0, p.bytesPerPixel);
        });
    }
    valid_ = true;
}

void FrameComposer::convertRegion(const CaptureRect& region, const CaptureRect& d, bool lowQuality) {
    // Points at the region's top-left pixel. The buffer's rows are bufWidth_ * 4 bytes apart, with
    // no padding.
    const std::uint8_t* src =
        buffer_ + (static_cast<std::size_t>(region.top) * bufWidth_ + region.left) * 4;
    const int srcStride = bufWidth_ * 4;
    const bool yuv = layout_ == codecpic::Layout::Yuv420 || layout_ == codecpic::Layout::Yuv420Full;
    // Unscaled into 4:2:0 or RGB32 our own loops: swscale has no fast path from 32-bit
    // pixels to 4:2:0 (three times as slow at 1080p) and copies BGRX to RGB32 through
    // its general path. Scaled, and into BGR24 (its packed shuffle is fast), swscale
    // does it in one pass.
    if ((yuv || layout_ == codecpic::Layout::Bgra) && region.width == d.width && region.height == d.height) {
        codecpic::FromBgrx(src, srcStride, picture_, layout_, d);
        return;
    }
    AVPixelFormat dstFormat = static_cast<AVPixelFormat>(picture_->format);
    // yuvj420p is yuv420p in full range; naming the range avoids swscale's guess.
    if (dstFormat == AV_PIX_FMT_YUVJ420P) dstFormat = AV_PIX_FMT_YUV420P;
    // Scaling into RGB32 is swscale's slow case (its 32-bit output with alpha): scaling
    // into BGR24 and adding the opaque alpha ourselves takes two thirds of the time.
    const bool viaBgr24 = layout_ == codecpic::Layout::Bgra;
    if (viaBgr24) dstFormat = AV_PIX_FMT_BGR24;
    const int flags = lowQuality ? SWS_FAST_BILINEAR : SWS_BILINEAR;
    // The key holds the picture's own format rather than the substituted one, together with the
    // flags, so changing the quality setting also rebuilds the scaler.
    const std::array<int, 6> key{region.width, region.height, d.width, d.height, picture_->format, flags};
    if (!sws_ || key != swsKey_) {
        if (sws_) sws_freeContext(sws_);
        sws_ = sws_getContext(region.width, region.height, AV_PIX_FMT_BGR0, d.width, d.height, dstFormat,
                              flags, nullptr, nullptr, nullptr);
        if (!sws_) throw UException("cannot scale " + std::to_string(region.width) + "x" +
                                    std::to_string(region.height) + " to " + std::to_string(d.width) +
                                    "x" + std::to_string(d.height));
        swsKey_ = key;
        // Marks both the source and the output as full range, with brightness 0 and unit contrast
        // and saturation in 16.16 fixed point. It is set once, when the context is created.
        if (layout_ == codecpic::Layout::Yuv420Full) {
            const int* coefs = sws_getCoefficients(SWS_CS_DEFAULT);
            sws_setColorspaceDetails(sws_, coefs, 1, coefs, 1, 0, 1 << 16, 1 << 16);
        }
    }
    const std::uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {srcStride, 0, 0, 0};
    std::uint8_t* dst[4] = {nullptr, nullptr, nullptr, nullptr};
    int dstStrides[4] = {0, 0, 0, 0};
    if (yuv) {
        // A destination on an odd pixel starts its chroma on the block that holds it.
        dst[0] = picture_->data[0] + static_cast<std::size_t>(d.top) * picture_->linesize[0] + d.left;
        for (int p = 1; p <= 2; ++p)
            dst[p] = picture_->data[p] + static_cast<std::size_t>(d.top / 2) * picture_->linesize[p] + d.left / 2;
        for (int p = 0; p < 3; ++p) dstStrides[p] = picture_->linesize[p];
    } else if (viaBgr24) {
        // scaled_ is kept between calls, so after the first picture of a size no new memory is
        // needed.
        scaled_.resize(static_cast<std::size_t>(d.width) * 3 * d.height);
        dst[0] = scaled_.data();
        dstStrides[0] = d.width * 3;
    } else {
        dst[0] = picture_->data[0] + static_cast<std::size_t>(d.top) * picture_->linesize[0] +
                 static_cast<std::size_t>(d.left) * 3;
        dstStrides[0] = picture_->linesize[0];
    }
    // swscale's fast readers take up to a vector register past a row's end. Inside
    // the picture that is the next row; after the picture's last row it may be a page
    // nobody mapped (a shared-memory screen ends exactly where its segment ends), so
    // a region holding that row has it read from a copy with room after it.
    const bool lastRow = region.top + region.height >= bufHeight_;
    // Example: bufHeight_ 1080 and a region at top 0 with height 1080 give 1079 rows read in place
    // and row 1079 read from the copy.
    const int direct = lastRow ? region.height - 1 : region.height;
    if (direct > 0) sws_scale(sws_, srcPlanes, srcStrides, 0, direct, dst, dstStrides);
    if (lastRow) {
        const std::size_t rowBytes = static_cast<std::size_t>(region.width) * 4;
        // kScalerOverread bytes of room after the copied row absorb the reader's overrun.
        lastRow_.resize(rowBytes + kScalerOverread);
        std::memcpy(lastRow_.data(), src + static_cast<std::size_t>(region.height - 1) * srcStride, rowBytes);
        const std::uint8_t* tail[4] = {lastRow_.data(), nullptr, nullptr, nullptr};
        // The last row is passed as a one-row slice that starts at region.height-1, after the
        // earlier rows, so swscale treats it as the rest of the same picture.
        sws_scale(sws_, tail, srcStrides, region.height - 1, 1, dst, dstStrides);
    }
    if (viaBgr24) {
        for (int y = 0; y < d.height; ++y) {
            const std::uint8_t* in = scaled_.data() + static_cast<std::size_t>(y) * d.width * 3;
            std::uint8_t* out = picture_->data[0] + static_cast<std::size_t>(d.top + y) * picture_->linesize[0] +
                                static_cast<std::size_t>(d.left) * 4;
            for (int x = 0; x < d.width; ++x, in += 3, out += 4) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                // Only the colour was scaled, so alpha is set fully opaque here.
                out[3] = 255;
            }
        }
    }
}

void FrameComposer::drawOnPatch(const CaptureRect& area,
                                const std::function<void(const PictureRef&, int, int)>& draw) {
    // The area goes through codecpic::Aligned with the output size. An empty result draws nothing
    // and leaves the picture untouched.
    const CaptureRect r = codecpic::Aligned(layout_, area, outWidth_, outHeight_);
    if (r.width <= 0 || r.height <= 0) return;
    const int stride = r.width * 4;
    const std::size_t need = static_cast<std::size_t>(stride) * r.height;
    // The patch buffer only grows and is reused by every overlay.
    if (patch_.size() < need) patch_.resize(need);
    codecpic::ToBgrx(picture_, layout_, r, patch_.data(), stride);
    // The callback gets the patch and its origin in the picture, and subtracts that origin from
    // picture coordinates.
    draw(PictureRef{patch_.data(), r.width, r.height, stride, 4}, r.left, r.top);
    // The patch is written back last, so anything the callback did not touch is converted back as
    // it was.
    codecpic::FromBgrx(patch_.data(), stride, picture_, layout_, r);
}

void FrameComposer::drawCursor(const CaptureRect& region, bool composed, bool leftDown, bool rightDown) {
    // These are the same scale factors compose used to place the region in dest_.
    const double sx = static_cast<double>(dest_.width) / region.width;
    const double sy = static_cast<double>(dest_.height) / region.height;
    const CaptureRect area = painter_.Area(region.left, region.top, sx, sy, dest_, outWidth_, outHeight_);
    // Outside the picture: the pointer drawn earlier stays where it was.
    if (area.width <= 0 || area.height <= 0) return;
    // A freshly composed picture has no pointer on it; otherwise take the old one off.
    if (!composed) cursorSave_.Restore(picture_);
    const CaptureRect r = codecpic::Aligned(layout_, area, outWidth_, outHeight_);
    // Saves the aligned area, the same rectangle drawOnPatch will change, so the next call can
    // restore exactly that.
    cursorSave_.Save(picture_, layout_, r);
    drawOnPatch(r, [&](const PictureRef& p, int ox, int oy) {
        // The patch is the picture moved by (ox, oy): so are the destination and the pointer.
        const CaptureRect shifted{dest_.left - ox, dest_.top - oy, dest_.width, dest_.height};
        painter_.DrawCursor(region.left, region.top, sx, sy, true, shifted, p, leftDown, rightDown);
    });
}

// ---------------------------------------------------------------- keys and clicks

namespace {

// Room around the label's text inside its box, and the box's distance from the
// picture's bottom edge (a twenty-fourth of the height, at least this).
constexpr int kKeyPadX = 10, kKeyPadY = 4, kKeyMinBottom = 8;
constexpr int kRingThickness = 3;
// The ring radius grows from 8 to 22 pixels over KeyOverlay::kRingMs.
constexpr int kRingStart = 8, kRingGrowth = 14;

CaptureRect keyBoxFor(const platform::TextMask& mask, int ow, int oh) {
    if (mask.empty()) return {0, 0, 0, 0};
    const int w = std::min(mask.width + 2 * kKeyPadX, ow);
    const int h = std::min(mask.height + 2 * kKeyPadY, oh);
    // Example: height 1080 gives a bottom margin of 45. Small pictures keep the minimum of 8.
    const int bottom = std::max(kKeyMinBottom, oh / 24);
    // The box is centred horizontally and is never placed above the picture's top.
    return {(ow - w) / 2, std::max(oh - h - bottom, 0), w, h};
}

}  // namespace

// Example: 1080 / 32 = 33.75 is capped at 28, and 480 gives 15.
double FrameComposer::KeyLabelPoints(int outHeight) { return std::clamp(outHeight / 32.0, 9.0, 28.0); }

int FrameComposer::RingRadius(long long ageMs) {
    const long long age = std::clamp<long long>(ageMs, 0, KeyOverlay::kRingMs);
    // Example: age 0 gives radius 8, half of kRingMs gives 15, and full age or older gives 22.
    return kRingStart + static_cast<int>(kRingGrowth * age / KeyOverlay::kRingMs);
}

CaptureRect FrameComposer::KeyLabelBox(const std::string& label, int ow, int oh) {
    if (label.empty()) return {0, 0, 0, 0};
    // Renders the text fresh on every call, without drawKeys' cached mask, and measures the box
    // the same way drawKeys places it.
    return keyBoxFor(platform::renderText(kBrandingFont, KeyLabelPoints(oh), label), ow, oh);
}

void FrameComposer::drawKeys(const CaptureRect& region, const std::string& label,
                             const std::vector<long long>& ringAges) {
    if (!picture_) return;
    if (!ringAges.empty() && region.width > 0 && region.height > 0) {
        // The pointer's place in the picture, as the pointer painter puts it.
        const rfb::RfbCursor& c = painter_.Cursor();
        // Maps the pointer from screen to picture the way drawCursor scales it, so rings centre on
        // the drawn pointer.
        const int px = dest_.left + static_cast<int>((c.X() - region.left) * static_cast<double>(dest_.width) / region.width);
        const int py = dest_.top + static_cast<int>((c.Y() - region.top) * static_cast<double>(dest_.height) / region.height);
        for (long long age : ringAges) {
            const int r = RingRadius(age);
            const int reach = r + kRingThickness;
            // Each ring gets its own patch, a square of side 2*reach+1 around the pointer, so
            // newer rings paint over older ones.
            drawOnPatch({px - reach, py - reach, 2 * reach + 1, 2 * reach + 1}, [&](const PictureRef& p, int ox, int oy) {
                // A younger ring is stronger: it fades as it widens.
                const int alpha = 230 - static_cast<int>(130 * std::clamp<long long>(age, 0, KeyOverlay::kRingMs) /
                                                         KeyOverlay::kRingMs);
                for (int y = 0; y < p.height; ++y)
                    for (int x = 0; x < p.width; ++x) {
                        const double d = std::hypot(x + ox - px, y + oy - py);
                        const double off = std::abs(d - r);
                        // With a thickness of 3, pixels more than 2 from the radius are skipped.
                        if (off > kRingThickness / 2.0 + 0.5) continue;
                        // Soft edges: a ring of pixels half in is half drawn.
                        const double edge = std::clamp(kRingThickness / 2.0 + 0.5 - off, 0.0, 1.0);
                        const int w = static_cast<int>(alpha * edge + 0.5);
                        std::uint8_t* q = p.data + static_cast<std::size_t>(y) * p.stride +
                                          static_cast<std::size_t>(x) * p.bytesPerPixel;
                        const std::uint8_t colour[3] = {0x20, 0x20, 0xF0};  // red
                        for (int k = 0; k < 3; ++k)
                            q[k] = static_cast<std::uint8_t>((colour[k] * w + q[k] * (255 - w) + 127) / 255);
                    }
            });
        }
    }
    if (label.empty()) return;
    const double points = KeyLabelPoints(outHeight_);
    // The mask is rendered again only when the text or the size changes.
    if (label != keyText_ || points != keyPoints_) {
        keyMask_ = platform::renderText(kBrandingFont, points, label);
        keyText_ = label;
        keyPoints_ = points;
    }
    const CaptureRect box = keyBoxFor(keyMask_, outWidth_, outHeight_);
    if (box.width <= 0) return;
    drawOnPatch(box, [&](const PictureRef& p, int ox, int oy) {
        for (int y = 0; y < p.height; ++y) {
            const int py = y + oy;
            // The aligned patch may be larger than the box, so pixels outside the box are left as
            // they are.
            if (py < box.top || py >= box.top + box.height) continue;
            for (int x = 0; x < p.width; ++x) {
                const int px = x + ox;
                if (px < box.left || px >= box.left + box.width) continue;
                std::uint8_t* q = p.data + static_cast<std::size_t>(y) * p.stride + static_cast<std::size_t>(x) * p.bytesPerPixel;
                // Black at 75 % under the text: readable on any screen.
                for (int k = 0; k < 3; ++k) q[k] = static_cast<std::uint8_t>(q[k] / 4);
                const int mx = px - box.left - kKeyPadX, my = py - box.top - kKeyPadY;
                // The text sits inside the padding. Padding pixels are only darkened.
                if (mx < 0 || my < 0 || mx >= keyMask_.width || my >= keyMask_.height) continue;
                const int w = keyMask_.coverage[static_cast<std::size_t>(my) * keyMask_.width + mx];
                // The text is blended toward white by its coverage over the darkened box.
                for (int k = 0; k < 3; ++k) q[k] = static_cast<std::uint8_t>((255 * w + q[k] * (255 - w) + 127) / 255);
            }
        }
    });
}
