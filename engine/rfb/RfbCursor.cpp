#include "engine/rfb/RfbCursor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/EngineCodes.h"
#include "common/log/Log.h"
#include "common/queue/CcmdQueue.h"
#include "engine/capture/C2PassScale.h"
#include "engine/capture/CBoxFilter.h"
#include "engine/core/CServerShared.h"
#include "platform/PointerSource.h"
#include "platform/ScreenGrabber.h"

namespace rfb {

namespace {

// The buffer a 32 x 32 pointer needs; it only ever grows from here.
constexpr std::size_t kInitialImageBytes = 4096;
// Larger shapes than this are not pointers; refuse them rather than allocate.
constexpr int kMaxShapeSide = 1024;

// The halo: an ellipse filling the image, yellow, alpha 240 at the centre falling
// linearly to 96 at the rim. A pixel belongs to it when its centre lies inside.
void paintHalo(std::vector<std::uint8_t>& img, int w, int h) {
    const double cx = w / 2.0;
    const double cy = h / 2.0;
    for (int y = 0; y < h; ++y) {
        const double v = (y + 0.5 - cy) / cy;
        for (int x = 0; x < w; ++x) {
            const double u = (x + 0.5 - cx) / cx;
            const double d = std::sqrt(u * u + v * v);
            if (d > 1.0) continue;
            std::uint8_t* p = &img[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = 0;
            p[1] = 255;
            p[2] = 255;
            p[3] = static_cast<std::uint8_t>(std::floor(240.0 - 144.0 * d + 0.5));
        }
    }
}

}  // namespace

RfbCursor::RfbCursor() {
    image_.reserve(kInitialImageBytes);
}

RfbCursor::~RfbCursor() = default;

RfbCursor& RfbCursor::instance() {
    static RfbCursor cursor;
    return cursor;
}

void RfbCursor::SetQueues(CcmdQueue* mainQueue, CcmdQueue* encoderQueue) {
    std::lock_guard lk(mutex_);
    mainQueue_ = mainQueue;
    encoderQueue_ = encoderQueue;
}

void RfbCursor::SetDisplayName(const std::string& name) {
    std::lock_guard lk(sourceMutex_);
    displayName_ = name;
    source_.reset();
    sourceFailed_ = false;
    readFailureLogged_ = false;
}

void RfbCursor::RetrySource() {
    std::lock_guard lk(sourceMutex_);
    if (!sourceFailed_ && !(source_ && source_->lost())) return;
    source_.reset();
    sourceFailed_ = false;
    readFailureLogged_ = false;
}

void RfbCursor::post(bool toMain, int command) {
    CcmdQueue* q = nullptr;
    {
        std::lock_guard lk(mutex_);
        q = toMain ? mainQueue_ : encoderQueue_;
    }
    if (!q) q = toMain ? CServerShared::instance().mainQueue() : CServerShared::instance().encoderQueue();
    if (q) q->push(codes::origin::Cursor, command);
}

void RfbCursor::SetPositionFromDisplay(bool on) {
    positionFromDisplay_ = on;
    if (on) SetCursorPosition(0, 0);  // start from where the pointer really is
}

void RfbCursor::SetCursorPosition(int x, int y) {
    if (positionFromDisplay_ && !osPosition(x, y)) return;
    {
        std::lock_guard lk(mutex_);
        const bool first = !positionKnown_;
        positionKnown_ = true;
        if (!first && x == x_ && y == y_) return;
        x_ = static_cast<std::uint16_t>(x);
        y_ = static_cast<std::uint16_t>(y);
    }
    post(true, codes::icmd::CursorMoved);
}

void RfbCursor::SetCursorShape(int hotX, int hotY, int width, int height,
                               const std::uint8_t* colour, const std::uint8_t* mask) {
    if (width <= 0 || height <= 0 || width > kMaxShapeSide || height > kMaxShapeSide || !mask) {
        logLine(2, "RfbCursor::SetCursorShape - unusable shape " + std::to_string(width) + "," +
                       std::to_string(height));
        return;
    }
    logLine(6, "New Cursor: " + std::to_string(width) + "," + std::to_string(height));
    const bool halo = halo_.load();
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    const std::size_t maskStride = (static_cast<std::size_t>(width) + 7) / 8;
    {
        std::lock_guard lk(mutex_);
        hotX_ = static_cast<std::uint16_t>(hotX);
        hotY_ = static_cast<std::uint16_t>(hotY);
        width_ = static_cast<std::uint16_t>(width);
        height_ = static_cast<std::uint16_t>(height);
        hasShape_ = true;
        image_.resize(pixels * 4);
        if (colour) std::memcpy(image_.data(), colour, pixels * 4);

        // Alpha from the mask, and the box around what is visible (right and
        // bottom exclusive).
        int left = width, right = 0, top = height, bottom = 0;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* mrow = mask + static_cast<std::size_t>(y) * maskStride;
            for (int x = 0; x < width; ++x) {
                const bool visible = (mrow[x >> 3] & (0x80 >> (x & 7))) != 0;
                image_[(static_cast<std::size_t>(y) * width + x) * 4 + 3] = visible ? 255 : 0;
                if (!visible) continue;
                left = std::min(left, x);
                right = std::max(right, x + 1);
                top = std::min(top, y);
                bottom = std::max(bottom, y + 1);
            }
        }
        if (left >= right) left = right = top = bottom = 0;  // nothing visible

        std::vector<std::uint8_t> composed(pixels * 4, 0);
        if (halo) paintHalo(composed, width, height);

        // The visible pointer goes to the middle of the halo.
        const int ox = (width + left - right) / 2 - left;
        const int oy = (height + top - bottom) / 2 - top;
        for (int y = top; y < bottom; ++y) {
            const int ty = y + oy;
            if (ty < 0 || ty >= height) continue;
            for (int x = left; x < right; ++x) {
                const int tx = x + ox;
                if (tx < 0 || tx >= width) continue;
                const std::uint8_t* s = &image_[(static_cast<std::size_t>(y) * width + x) * 4];
                if (s[3] != 255) continue;  // alpha is 0 or 255 here: over = copy
                std::memcpy(&composed[(static_cast<std::size_t>(ty) * width + tx) * 4], s, 4);
            }
        }
        offsetX_ = static_cast<std::int16_t>(ox);
        offsetY_ = static_cast<std::int16_t>(oy);
        std::memcpy(image_.data(), composed.data(), pixels * 4);
        scale_ = 1.0;  // the scaled copy is remade on demand
        ++version_;
    }
    post(false, codes::icmd::CursorShape);
}

bool RfbCursor::ensureSource() {
    if (source_ && source_->lost()) {
        // Reopened once (a new server may be there already); if that fails it is
        // not tried frame by frame, only again at the next recording.
        source_.reset();
        logLine(2, "RfbCursor - the connection to the mouse pointer's X server was lost");
    }
    if (source_) return true;
    if (sourceFailed_) return false;
    try {
        source_ = std::make_unique<platform::PointerSource>(displayName_);
        return true;
    } catch (const std::exception& e) {
        sourceFailed_ = true;
        logLine(2, std::string("RfbCursor - cannot read the mouse pointer: ") + e.what());
        return false;
    }
}

bool RfbCursor::osPosition(int& x, int& y) {
    std::lock_guard lk(sourceMutex_);
    if (!ensureSource()) return false;
    platform::PointerState st;
    if (!source_->readState(st)) return false;
    x = st.x;
    y = st.y;
    return true;
}

void RfbCursor::CopyPositionTo(RfbCursor& other) {
    if (&other == this) return;
    bool known = false;
    int x = 0, y = 0;
    {
        std::lock_guard lk(mutex_);
        // A VNC server reports the pointer only when it moves: until then the
        // X server's own pointer is the best answer.
        known = positionKnown_;
        x = x_;
        y = y_;
    }
    if (!known && !osPosition(x, y)) return;
    std::lock_guard lk(other.mutex_);
    other.x_ = static_cast<std::uint16_t>(x);
    other.y_ = static_cast<std::uint16_t>(y);
}

void RfbCursor::CopyShapeTo(RfbCursor& other) {
    if (&other == this) return;
    bool fromOs = false;
    {
        std::scoped_lock lk(mutex_, other.mutex_);
        if (other.version_ == version_ && other.scale_ == scale_) return;
        other.x_ = x_;
        other.y_ = y_;
        other.width_ = width_;
        other.height_ = height_;
        other.hotX_ = hotX_;
        other.hotY_ = hotY_;
        other.offsetX_ = offsetX_;
        other.offsetY_ = offsetY_;
        other.hasShape_ = hasShape_;
        other.version_ = version_;
        other.scale_ = scale_;
        other.image_.assign(image_.begin(), image_.end());
        // The scaled copy goes along so that it always matches the scale copied.
        other.scaled_.assign(scaled_.begin(), scaled_.end());
        other.scaledWidth_ = scaledWidth_;
        other.scaledHeight_ = scaledHeight_;
        fromOs = !positionKnown_;
    }
    if (!fromOs) return;
    int x = 0, y = 0;
    if (!osPosition(x, y)) return;
    logLine(5, "Getting cursor position from OS: " + std::to_string(x) + "," + std::to_string(y));
    std::lock_guard lk(other.mutex_);
    other.x_ = static_cast<std::uint16_t>(x);
    other.y_ = static_cast<std::uint16_t>(y);
}

void RfbCursor::PrepareScaled(double s) {
    std::lock_guard lk(mutex_);
    if (!(s > 0.0) || s > 1.0 || s == scale_) return;
    scale_ = s;
    scaledWidth_ = std::max(1, static_cast<int>(std::floor(s * width_ + 0.5)));
    scaledHeight_ = std::max(1, static_cast<int>(std::floor(s * height_ + 0.5)));
    scaled_.assign(static_cast<std::size_t>(scaledWidth_) * scaledHeight_ * 4, 0);
    if (image_.size() < static_cast<std::size_t>(width_) * height_ * 4) return;  // no shape yet
    C2PassScale<CBoxFilter> scaler;
    scaler.ScaleImage(image_.data(), 4, width_, width_ * 4u, height_, scaled_.data(),
                      static_cast<unsigned>(scaledWidth_), static_cast<unsigned>(scaledWidth_) * 4u,
                      static_cast<unsigned>(scaledHeight_));
}

void RfbCursor::GetCurrentCursor(std::uint64_t& remembered) {
    platform::PointerImage img;
    {
        std::lock_guard lk(sourceMutex_);
        if (!ensureSource()) return;
        if (!source_->readImage(img)) {
            if (!readFailureLogged_)
                logLine(2, "GdiProtocolMgr::GetCurrentCursor - the pointer image could not be read.");
            readFailureLogged_ = true;
            return;
        }
        readFailureLogged_ = false;
    }
    SetCursorPosition(img.x, img.y);
    if (img.serial == remembered) return;
    remembered = img.serial;
    if (img.width <= 0 || img.height <= 0) return;  // a hidden pointer has no image

    // Kept as the recorder has always stored pointers: at most 255 pixels a side,
    // fully visible or not at all.
    const int w = std::min(img.width, kMaxSide);
    const int h = std::min(img.height, kMaxSide);
    const std::size_t maskStride = (static_cast<std::size_t>(w) + 7) / 8;
    std::vector<std::uint8_t> colour(static_cast<std::size_t>(w) * h * 4, 0);
    std::vector<std::uint8_t> mask(maskStride * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint32_t p = img.argb[static_cast<std::size_t>(y) * img.width + x];
            const unsigned a = p >> 24;
            // Half-transparent edges and shadows count as visible from half alpha on.
            if (a < 128) continue;
            std::uint8_t* c = &colour[(static_cast<std::size_t>(y) * w + x) * 4];
            // The server's colours are premultiplied; the shape keeps straight ones.
            for (int k = 0; k < 3; ++k) {
                const unsigned v = (p >> (8 * k)) & 0xff;
                c[k] = static_cast<std::uint8_t>(std::min(255u, (v * 255 + a / 2) / a));
            }
            mask[static_cast<std::size_t>(y) * maskStride + (x >> 3)] |=
                static_cast<std::uint8_t>(0x80 >> (x & 7));
        }
    }
    SetCursorShape(std::min(img.xhot, w - 1), std::min(img.yhot, h - 1), w, h, colour.data(),
                   mask.data());
}

}  // namespace rfb
