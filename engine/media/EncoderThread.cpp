#include "engine/media/EncoderThread.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "common/EngineCodes.h"
#include "common/ExceptionText.h"
#include "common/UException.h"
#include "common/config/WebService.h"
#include "common/folders/WorkRecovery.h"
#include "common/log/Log.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/capture/FrameSlots.h"
#include "engine/core/CServerShared.h"
#include "engine/core/CStateMgr.h"
#include "engine/core/CUserStats.h"
#include "engine/media/FlashVideoEncoder.h"
#include "engine/media/WriterFailures.h"
#include "engine/rfb/RfbCursor.h"
#include "platform/TextRaster.h"
#include "platform/Timer.h"

using namespace codes;

namespace {

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool intersects(const CaptureRect& a, const CaptureRect& b) {
    return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
           b.top < a.top + a.height;
}

bool same(const CaptureRect& a, const CaptureRect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

// The branding text's mask, rendered once per text: the font and the text never
// change while the engine runs.
const platform::TextMask& brandingMask(const std::string& text) {
    static std::mutex mutex;
    static std::map<std::string, platform::TextMask> masks;
    std::lock_guard lock(mutex);
    auto it = masks.find(text);
    if (it == masks.end()) {
        it = masks.emplace(text, platform::renderText(EncoderThread::kBrandingFont,
                                                      EncoderThread::kBrandingPoints, text))
                 .first;
        if (it->second.empty())
            logLine(2, "EncoderThread: no font for the branding text (" +
                           std::string(EncoderThread::kBrandingFont) + "); it is left out");
    }
    return it->second;
}

// Fills r (picture coordinates) on a patch whose first pixel is picture pixel (ox, oy).
void fillRect(const PictureRef& p, int ox, int oy, const CaptureRect& r, std::uint8_t b,
              std::uint8_t g, std::uint8_t rd) {
    const int x0 = std::max(r.left - ox, 0), y0 = std::max(r.top - oy, 0);
    const int x1 = std::min(r.left + r.width - ox, p.width);
    const int y1 = std::min(r.top + r.height - oy, p.height);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* d = p.data + static_cast<std::size_t>(y) * p.stride +
                          static_cast<std::size_t>(x0) * p.bytesPerPixel;
        for (int x = x0; x < x1; ++x, d += p.bytesPerPixel) {
            d[0] = b;
            d[1] = g;
            d[2] = rd;
        }
    }
}

// A one-pixel frame inside r.
void frameRect(const PictureRef& p, int ox, int oy, const CaptureRect& r, std::uint8_t b,
               std::uint8_t g, std::uint8_t rd) {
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
    return {l, t, r - l, bt - t};
}

}  // namespace

EncoderThread::EncoderThread(CoutboundQueue& outbound) : outbound_(outbound) {}

EncoderThread::~EncoderThread() {
    stopIt();
    cleanup();
}

void EncoderThread::cleanup() {
    if (sws_) {
        sws_freeContext(sws_);
        sws_ = nullptr;
    }
    picture_ = nullptr;
    samples_ = nullptr;
    writer_.reset();
}

void EncoderThread::post(int code, int p2, int p3, int p4, const std::string& text) {
    outbound_.post(chan::Main, code, p2, p3, p4, 0, text);
}

void EncoderThread::AttachFrameBuffer(std::shared_ptr<FrameSlots> pictures, int width, int height,
                                      int pixelFormat, CcmdQueue* queue) {
    queue_ = queue;
    if (queue_) queue_->drain();
    if (pictures_) pictures_->release();
    pictures_ = std::move(pictures);
    buffer_ = nullptr;
    bufWidth_ = pictures_ ? width : 0;
    bufHeight_ = pictures_ ? height : 0;
    pixelFormat_ = pixelFormat;
    CaptureGeometry::instance().setSize({width, height});
    post(msg::RecordingSize, height, width);
}

void EncoderThread::takePicture() {
    if (!pictures_) return;
    FrameSlots::Picture p;
    if (pictures_->takeNewest(p)) buffer_ = p.pixels;
}

void EncoderThread::stopIt() {
    if (running_.exchange(false)) logLine(5, "EncoderThread::stopIt - Stopping loop");
    wake_.set();
}

long long EncoderThread::elapsedMicros() const { return nowMicros() - startTime_; }

CaptureRect EncoderThread::ClampRegion(const CaptureRect& r, int bw, int bh) {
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

CaptureRect EncoderThread::Destination(const CaptureRect& region, int ow, int oh, bool preserve) {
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

EncoderThread::PositionMap EncoderThread::MapFor(const CaptureRect& region, int sw, int sh, int ow,
                                                 int oh) {
    PositionMap m;
    if (sw <= 0 || sh <= 0 || ow <= 0 || oh <= 0) return m;
    const int mapHeight = sh * 40 / sw;
    m.outer = {ow - 50, 10, 40, mapHeight};
    int iw = static_cast<int>(40LL * region.width / sw);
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

CaptureRect EncoderThread::TextArea(int x, int y, const std::string& text) {
    const platform::TextMask& mask = brandingMask(text);
    return {x, y, mask.width, mask.height};
}

void EncoderThread::DrawText(std::uint8_t* bgr, int width, int height, int stride, int x, int y,
                             const std::string& text, std::uint8_t blue, std::uint8_t green,
                             std::uint8_t red, int alpha, int bytesPerPixel) {
    const platform::TextMask& mask = brandingMask(text);
    const int a = std::clamp(alpha, 0, 255);
    const int bpp = bytesPerPixel == 4 ? 4 : 3;
    const std::uint8_t colour[3] = {blue, green, red};
    for (int row = 0; row < mask.height; ++row) {
        const int py = y + row;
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

void EncoderThread::run() {
    logLine(5, "EncoderThread::run - initializing");
    if (!settings_) {
        // The session hands every recording its own copy of the settings.
        post(msg::Status, status::EncoderError, 2, 0, "EncoderThread: Init error: no settings");
        logLine(2, "EncoderThread: Init error: no settings");
        return;
    }
    const RecordingSettings s = *settings_;
    settings_.reset();
    frameRate_ = s.frameRate;
    outWidth_ = s.width;
    outHeight_ = s.height;

    dropped_ = maxDrop_ = framesWritten_ = framesSinceReport_ = 0;
    paused_ = false;
    pauseStart_ = pausedTotal_ = 0;
    leftDown_ = rightDown_ = false;
    cursorHidden_.store(false);
    soundActive_ = false;
    soundLossReported_ = false;
    pictureValid_ = false;
    newFrame_ = pictureChanged_ = false;
    changed_ = {};
    stats_ = {};
    outbound_.post(chan::Overlay2, msg::EncoderStarting, 0);

    // timerfd ticks are as fine as the period asks; there is no timer resolution to raise.
    const int period = static_cast<int>(1000.0 / frameRate_ + 0.5);
    unitMicros_ = static_cast<long long>(period) * 1000;
    periodMs_ = period;
    wake_.tryConsume();

    try {
        recordSound_ = s.recordAudio;
        if (recordSound_ && wam.selectDevice(s.device) != 1) {
            logLine(5, "EncoderThread::run - wam.selectDevice failed, disabling audio");
            post(msg::Warning, 0, 0, 0, "No sound input device was found; recording without sound.");
            recordSound_ = false;
        }

        {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(s.workFile).parent_path(), ec);
            // A file left by a recording that died is kept; only a finished one is replaced.
            const std::string folder = std::filesystem::path(s.workFile).parent_path().string() + "/";
            if (auto kept = workrecovery::rescueDeadRecording(folder))
                post(msg::Warning, 0, 0, 0, workrecovery::noticeText(*kept));
            if (workrecovery::markerPresent(folder))
                throw UException("a cut-off recording in " + folder +
                                 " could not be moved aside; it is not overwritten (see the log)");
            if (std::filesystem::exists(std::filesystem::symlink_status(s.workFile, ec))) {
                std::filesystem::remove(s.workFile, ec);
                if (ec || std::filesystem::exists(std::filesystem::symlink_status(s.workFile, ec)))
                    throw UException("Can't open temporary workfile. Close any player windows.");
            }
        }

        if (outWidth_ <= 0 || outHeight_ <= 0)
            throw UException("the recording size " + std::to_string(outWidth_) + "x" +
                             std::to_string(outHeight_) + " is not valid");
        const FlvProfile profile = FlvProfile::choose(s.alternateEncoding, s.compression);
        writer_ = std::make_unique<FlashVideoEncoder>();
        char line[128];
        std::snprintf(line, sizeof line, "Starting recording at framerate: %d; keyFrameRate: %d",
                      frameRate_, 6 * frameRate_);
        logLine(3, line);
        logLine(5, "Encoding: " + s.compression + "; maxQuantizer: " + std::to_string(s.maxQuantizer));
        // The picture is in the codec's own format: the screen is converted into it once
        // per composition and the writer encodes it as it is.
        const int pixelFormat = FlashVideoEncoder::CodecPixelFormat(profile.videoCodec);
        picture_ = writer_->open_video(profile.videoCodec, outWidth_, outHeight_, profile.videoBitRate,
                                       frameRate_, 6 * frameRate_, pixelFormat, s.maxQuantizer);
        layout_ = codecpic::LayoutOf(pixelFormat);
        pictureValid_ = false;
        cursorSave_.Clear();
        codecpic::FillBlack(picture_, layout_);

        if (recordSound_) {
            try {
                samples_ = writer_->open_audio(profile.audioCodec, FlashVideoEncoder::kAudioBitRate,
                                               wam.samplesPerSecond(), wam.channels(), audioFrameBytes_);
                soundDelay_ = writer_->audio_delay();
                soundStage_.clear();
                soundSamples_ = 0;
                soundAligned_ = false;
                if (wam.StartRecording(audioFrameBytes_, s.volume) == 1) {
                    soundActive_ = true;
                } else {
                    logLine(2, "EncoderThread::run - wam.StartRecording failed, disabling audio");
                }
            } catch (...) {
                logLine(2, "EncoderThread::run - wam.StartRecording failed, disabling audio (" +
                               exceptionText() + ")");
            }
            recordSound_ = soundActive_;
        }

        // Until the file is closed normally, the marker tells the next start that
        // this recording died with its file open.
        workrecovery::markOpen(s.workFile);
        writer_->open_flv_file(s.workFile);
        if (!startPaused_) post(msg::Status, status::EncoderStarted);

        // Overlay set-up.
        std::mt19937 rng(static_cast<unsigned>(std::time(nullptr)));
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        brandingStart_ = static_cast<long long>(uniform(rng) * 30) * frameRate_;
        brandingLength_ = static_cast<long long>(kBrandingSeconds) * frameRate_;

        logLine(5, "EncoderThread::run - starting loop");
        privateQueue_.drain();
        dest_ = {0, 0, outWidth_, outHeight_};
        painter_.ResetSaveUnder();
        rfb::RfbCursor::instance().CopyShapeTo(painter_.Cursor());
        rfb::RfbCursor::instance().CopyPositionTo(painter_.Cursor());
        lastCursorX_ = lastCursorY_ = 0;
        running_.store(true);
        if (startPaused_) {
            paused_ = true;
            pauseStart_ = 0;
        }
        if (soundActive_) wam.discard();
        nextLongMark_ = kLongRecordingSeconds;
        // The clock and the timer start together, so that tick k finds k frames due.
        startTime_ = nowMicros();
        soundFrom_ = startTime_;
        if (!timer_.armPeriodic(period)) throw UException("cannot start the frame timer");

        // The loop and its random branding schedule.
        WriterFailures failures;
        std::string lastFailure = "the work file no longer takes writes";
        bool fatal = false;
        while (running_.load()) {
            const int which = platform::waitAny(
                {timer_.waitable(), {wake_.fd(), true}, queue_ ? queue_->waitable() : platform::Waitable{wake_.fd(), true}},
                kSilenceMs);
            if (which == 2) {
                processCommands(false, s);
                continue;
            }
            if (which == platform::kWaitTimeout) {
                logLine(2, "No events for 15 seconds. Stopping encoder loop.");
                stopIt();
            }
            bool failing = false;
            try {
                if (!tick(s)) break;
                failing = writer_->write_failed();
                if (brandingStart_ + brandingLength_ < framesWritten_)
                    brandingStart_ += static_cast<long long>(45 + 45 * uniform(rng)) * frameRate_;
            } catch (const std::exception& e) {
                logLine(2, std::string("EncoderThread: Caught an exception: ") + e.what());
                lastFailure = e.what();
                failing = true;
            }
            if (!fatal && failures.lastedTooLong(failing)) {
                // Reported once the file is closed, below: a client that copies the
                // file when it hears the error must get the finished file.
                fatal = true;
                stopIt();
            }
        }

        // The time recorded, pauses left out: what the file's length should be.
        long long recordedMicros = 0;
        if (!startPaused_)
            recordedMicros = std::max(0LL, (paused_ && pauseStart_ > 0 ? pauseStart_ : elapsedMicros()) - pausedTotal_);

        // Shutdown. A still screen stored its picture once, long before the end:
        // store it again at the last frame slot so the file lasts as long as the recording.
        if (pictureValid_) {
            try {
                writer_->write_closing_frame(picture_);
            } catch (...) {
                logLine(2, "EncoderThread::run - the closing picture: " + exceptionText());
            }
        }
        const double videoTime = writer_->video_time();
        if (soundActive_) {
            try {
                catchUpSound();
                wam.stop();
                // What the server captured before the stop is still on its way: let it
                // arrive (the queue is kept) and take it up to the pictures' end.
                wam.close(false);
                catchUpSound();
            } catch (...) {
                logLine(2, "EncoderThread::run - stopping sound capture: " + exceptionText());
            }
            try {
                padSound();
            } catch (...) {
                logLine(2, "EncoderThread::run - padding sound: " + exceptionText());
            }
            closeSound(true);
        }
        stats_.videoSeconds = writer_->video_time();
        stats_.audioSeconds = writer_->audio_time();
        stats_.soundActive = recordSound_;
        CUserStats::instance().add(CUserStats::kTotalLen, static_cast<std::int32_t>(videoTime));
        try {
            writer_->close_flv_file();
        } catch (...) {
            logLine(2, "Error closing flash file (" + exceptionText() + ")");
        }
        workrecovery::clearMark(s.workFile);
        timer_.disarm();
        stopIt();
        cleanup();
        if (fatal)
            post(msg::Status, status::EncoderError, 2, 0, "EncoderThread: " + lastFailure);
        else
            post(msg::Status, status::EncoderStopped,
                 framesWritten_ > 0 ? status::StoppedWithFrames : status::StoppedEmpty);
        if (framesWritten_ > 15 * frameRate_ && dropped_ * 10 >= framesWritten_)
            post(msg::FramesDropped, framesWritten_, dropped_, maxDrop_);
        char total[128];
        std::snprintf(total, sizeof total, "Total frames written: %d; dropped: %d; max/occasion: %d",
                      framesWritten_, dropped_, maxDrop_);
        logLine(3, total);
        std::snprintf(total, sizeof total, "Recorded time: %.3f s", static_cast<double>(recordedMicros) / 1e6);
        logLine(3, total);
        stats_.framesWritten = framesWritten_;
        stats_.dropped = dropped_;
        stats_.maxDrop = maxDrop_;
    } catch (...) {
        const std::string text = exceptionText();
        post(msg::Status, status::EncoderError, 2, 0, "EncoderThread: Init error: " + text);
        logLine(2, "EncoderThread: Init error: " + text);
        closeSound(true);
        if (writer_) {
            try {
                writer_->close_flv_file();
            } catch (...) {
                logLine(2, "Error closing flash file");
            }
            workrecovery::clearMark(s.workFile);
        }
        timer_.disarm();
        running_.store(false);
        cleanup();
    }
    startPaused_ = false;
    logLine(5, "Exiting from EncoderThread");
}

void EncoderThread::closeSound(bool discard) {
    try {
        wam.close(discard);
    } catch (...) {
        logLine(2, "EncoderThread::run - closing sound capture: " + exceptionText());
    }
    soundActive_ = false;
}

bool EncoderThread::tick(const RecordingSettings& s) {
    auto pending = [this] { return privateQueue_.size() > 0 || (queue_ && queue_->size() > 0); };
    if (paused_) {
        if (pending()) processCommands(true, s);
        if (soundActive_) wam.discard();
        return true;
    }
    if (!running_.load() || !queue_) return false;
    if (pending()) processCommands(true, s);
    if (paused_ || !running_.load()) return true;

    rfb::RfbCursor& own = painter_.Cursor();
    rfb::RfbCursor::instance().CopyPositionTo(own);
    if (own.X() != lastCursorX_ || own.Y() != lastCursorY_) {
        pictureChanged_ = true;
        lastCursorX_ = own.X();
        lastCursorY_ = own.Y();
    }

    const long long elapsed = elapsedMicros() - pausedTotal_;
    const long long due = elapsed / unitMicros_ - framesWritten_;
    if (due <= 0) return true;

    const CaptureRect region = ClampRegion(CaptureGeometry::instance().region(), bufWidth_, bufHeight_);
    bool doCompose = !pictures_ || !buffer_ || !pictureValid_;
    if (!doCompose && newFrame_) {
        if (intersects(changed_, region))
            doCompose = true;
        else
            newFrame_ = false;
    }
    // A moved or resized zoom rectangle shows at once, on a still screen too (the
    // mirror source reports only what changed on the screen).
    if (!doCompose && !same(region, composedRegion_)) doCompose = true;
    if (doCompose) {
        takePicture();
        compose(s);
    }

    if (pictureChanged_ && !cursorHidden_.load() && bufWidth_ > 0 && region.width > 0 && region.height > 0) {
        drawCursor(region);
        newFrame_ = true;
    }

    int written = 0;
    if (pictureValid_) {
        // Stamped at the start of its frame slot, not at the moment this tick ran:
        // a tick that comes late (a busy machine) must not leave a picture a few
        // milliseconds before the next one, which players and ffprobe read as a
        // frame rate of 90. The slot is the latest one due, so the picture is at
        // most one period early against the sound.
        if (newFrame_)
            writer_->write_video_frame(picture_, (elapsed / unitMicros_) * unitMicros_);
        else
            writer_->write_repeated_frame(picture_);
        ++framesWritten_;
        ++written;
        newFrame_ = false;
    }

    long long extra = due - 1;
    if (extra > 0 && pictureValid_) {
        dropped_ += static_cast<int>(extra);
        maxDrop_ = std::max(maxDrop_, static_cast<int>(extra));
        while (running_.load() && extra-- > 0) {
            catchUpSound();
            writer_->write_repeated_frame(picture_);
            ++framesWritten_;
            ++written;
        }
    } else {
        catchUpSound();
    }
    const double videoTime = writer_->video_time();

    framesSinceReport_ += written;
    if (framesSinceReport_ >= frameRate_) {
        framesSinceReport_ %= frameRate_;
        const int secs = static_cast<int>(videoTime);
        char text[32];
        std::snprintf(text, sizeof text, "%d:%02d", secs / 60, secs % 60);
        post(msg::Progress, 0, 0, 0, text);
    }
    if (videoTime > nextLongMark_) {
        nextLongMark_ += kLongRecordingSeconds;
        post(msg::Status, status::RecordingTimeNotice, static_cast<int>(videoTime) / 60);
    }
    changed_ = {};
    pictureChanged_ = false;
    return true;
}

void EncoderThread::compose(const RecordingSettings& s) {
    const CaptureRect region = ClampRegion(CaptureGeometry::instance().region(), bufWidth_, bufHeight_);
    composedRegion_ = region;
    if (!buffer_ || region.width <= 0) {
        // No screen to copy: a black picture keeps the file going.
        codecpic::FillBlack(picture_, layout_);
        dest_ = {0, 0, outWidth_, outHeight_};
    } else {
        const CaptureRect d = Destination(region, outWidth_, outHeight_, s.preserveRatio);
        if (d.width != outWidth_ || d.height != outHeight_) codecpic::FillBlack(picture_, layout_);
        dest_ = d;
        convertRegion(region, d, s.lowQualityScaling);
    }

    if (s.positionMap && bufWidth_ > 0) {
        const PositionMap m = MapFor(region, bufWidth_, bufHeight_, outWidth_, outHeight_);
        if (m.draw) {
            const CaptureRect inner{m.inner.left, m.inner.top, m.inner.width + 1, m.inner.height + 1};
            drawOnPatch(unite(m.outer, inner), [&](const PictureRef& p, int ox, int oy) {
                fillRect(p, ox, oy, m.outer, 0x00, 0x64, 0x00);
                frameRect(p, ox, oy, m.inner, 0x00, 0xFF, 0xFF);
            });
        }
    }
    if (framesWritten_ >= brandingStart_ && framesWritten_ <= brandingStart_ + brandingLength_) {
        const int x = outWidth_ - kBrandingFromRight, y = outHeight_ - kBrandingFromBottom;
        drawOnPatch(TextArea(x, y, kWebServiceHost), [&](const PictureRef& p, int ox, int oy) {
            DrawText(p.data, p.width, p.height, p.stride, x - ox, y - oy, kWebServiceHost, 0x00, 0x80,
                     0x00, 0xE0, p.bytesPerPixel);
        });
    }

    pictureValid_ = true;
    pictureChanged_ = true;
    newFrame_ = true;
}

void EncoderThread::convertRegion(const CaptureRect& region, const CaptureRect& d, bool lowQuality) {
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
    const std::array<int, 6> key{region.width, region.height, d.width, d.height, picture_->format, flags};
    if (!sws_ || key != swsKey_) {
        if (sws_) sws_freeContext(sws_);
        sws_ = sws_getContext(region.width, region.height, AV_PIX_FMT_BGR0, d.width, d.height, dstFormat,
                              flags, nullptr, nullptr, nullptr);
        if (!sws_) throw UException("cannot scale " + std::to_string(region.width) + "x" +
                                    std::to_string(region.height) + " to " + std::to_string(d.width) +
                                    "x" + std::to_string(d.height));
        swsKey_ = key;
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
        scaled_.resize(static_cast<std::size_t>(d.width) * 3 * d.height);
        dst[0] = scaled_.data();
        dstStrides[0] = d.width * 3;
    } else {
        dst[0] = picture_->data[0] + static_cast<std::size_t>(d.top) * picture_->linesize[0] +
                 static_cast<std::size_t>(d.left) * 3;
        dstStrides[0] = picture_->linesize[0];
    }
    sws_scale(sws_, srcPlanes, srcStrides, 0, region.height, dst, dstStrides);
    if (viaBgr24) {
        for (int y = 0; y < d.height; ++y) {
            const std::uint8_t* in = scaled_.data() + static_cast<std::size_t>(y) * d.width * 3;
            std::uint8_t* out = picture_->data[0] + static_cast<std::size_t>(d.top + y) * picture_->linesize[0] +
                                static_cast<std::size_t>(d.left) * 4;
            for (int x = 0; x < d.width; ++x, in += 3, out += 4) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                out[3] = 255;
            }
        }
    }
}

void EncoderThread::drawOnPatch(const CaptureRect& area,
                                const std::function<void(const PictureRef&, int, int)>& draw) {
    const CaptureRect r = codecpic::Aligned(layout_, area, outWidth_, outHeight_);
    if (r.width <= 0 || r.height <= 0) return;
    const int stride = r.width * 4;
    const std::size_t need = static_cast<std::size_t>(stride) * r.height;
    if (patch_.size() < need) patch_.resize(need);
    codecpic::ToBgrx(picture_, layout_, r, patch_.data(), stride);
    draw(PictureRef{patch_.data(), r.width, r.height, stride, 4}, r.left, r.top);
    codecpic::FromBgrx(patch_.data(), stride, picture_, layout_, r);
}

void EncoderThread::drawCursor(const CaptureRect& region) {
    const double sx = static_cast<double>(dest_.width) / region.width;
    const double sy = static_cast<double>(dest_.height) / region.height;
    const CaptureRect area = painter_.Area(region.left, region.top, sx, sy, dest_, outWidth_, outHeight_);
    // Outside the picture: the pointer drawn earlier stays where it was.
    if (area.width <= 0 || area.height <= 0) return;
    // A freshly composed picture has no pointer on it; otherwise take the old one off.
    if (!newFrame_) cursorSave_.Restore(picture_);
    const CaptureRect r = codecpic::Aligned(layout_, area, outWidth_, outHeight_);
    cursorSave_.Save(picture_, layout_, r);
    drawOnPatch(r, [&](const PictureRef& p, int ox, int oy) {
        // The patch is the picture moved by (ox, oy): so are the destination and the pointer.
        const CaptureRect shifted{dest_.left - ox, dest_.top - oy, dest_.width, dest_.height};
        painter_.DrawCursor(region.left, region.top, sx, sy, true, shifted, p, leftDown_, rightDown_);
    });
}

void EncoderThread::processCommands(bool fromTimer, const RecordingSettings& s) {
    if (!queue_) return;
    bool pressSeen = false;
    bool shapeCopied = false;
    if (!fromTimer) {
        cmdData c;
        if (queue_->pop(c)) {
            if (c.command == icmd::MouseButton)
                privateQueue_.push({origin::Encoder, icmd::MouseButton, c.p1, c.p2, {}});
            else
                handle(c, false, pressSeen, shapeCopied, s);
        }
        if (queue_->size() > 0) queue_->event().set();
        return;
    }
    const std::size_t fromPrivate = privateQueue_.size();
    const std::size_t fromQueue = queue_->size();
    cmdData c;
    for (std::size_t i = 0; i < fromPrivate && privateQueue_.pop(c); ++i)
        handle(c, true, pressSeen, shapeCopied, s);
    for (std::size_t i = 0; i < fromQueue && queue_->pop(c); ++i)
        handle(c, true, pressSeen, shapeCopied, s);
}

void EncoderThread::handle(const cmdData& c, bool fromTimer, bool& pressSeen, bool& shapeCopied,
                           const RecordingSettings& s) {
    switch (c.command) {
    case icmd::Pause:
        logLine(5, "EncoderThread: Recorder Pause");
        if (!paused_) {
            paused_ = true;
            pauseStart_ = elapsedMicros();
            // Nothing is written while paused: what came before must not wait in memory.
            if (writer_) writer_->flush();
        }
        post(msg::Status, status::EncoderPaused);
        break;
    case icmd::Resume:
        logLine(5, "EncoderThread: Recorder Resumed");
        post(msg::Status, status::EncoderResumed);
        resume();
        break;
    case icmd::FrameReady: {
        newFrame_ = true;
        const auto u1 = static_cast<std::uint32_t>(c.p1), u2 = static_cast<std::uint32_t>(c.p2);
        const CaptureRect r{static_cast<int>(u1 >> 16), static_cast<int>(u1 & 0xFFFF),
                            static_cast<int>(u2 >> 16), static_cast<int>(u2 & 0xFFFF)};
        if (changed_.width <= 0 || changed_.height <= 0) {
            changed_ = r;
        } else {
            const int l = std::min(changed_.left, r.left), t = std::min(changed_.top, r.top);
            const int rr = std::max(changed_.left + changed_.width, r.left + r.width);
            const int b = std::max(changed_.top + changed_.height, r.top + r.height);
            changed_ = {l, t, rr - l, b - t};
        }
        break;
    }
    case icmd::Stop: stopIt(); break;
    case icmd::CursorShape:
        if (!shapeCopied) {
            rfb::RfbCursor::instance().CopyShapeTo(painter_.Cursor());
            shapeCopied = true;
            pictureChanged_ = true;
        }
        break;
    case icmd::CursorMoved:
        if (!shapeCopied) {
            rfb::RfbCursor::instance().CopyPositionTo(painter_.Cursor());
            shapeCopied = true;
        }
        break;
    case icmd::MouseButton:
        if (!fromTimer || pressSeen) {
            privateQueue_.push({origin::Encoder, icmd::MouseButton, c.p1, c.p2, {}});
            break;
        }
        switch (c.p1) {
        case mouse::LeftDown:
        case mouse::RightDown:
            (c.p1 == mouse::LeftDown ? leftDown_ : rightDown_) = true;
            pressSeen = true;
            pictureChanged_ = true;
            break;
        case mouse::LeftUp:
            if (CStateMgr::instance().flag(flag::ZoomLocked)) post(msg::ClearStatusText);
            leftDown_ = false;
            pictureChanged_ = true;
            break;
        case mouse::RightUp:
            rightDown_ = false;
            pictureChanged_ = true;
            break;
        }
        break;
    case icmd::KeyReleased:
        if (!s.cursorWhileTyping && !cursorHidden_.load()) {
            cursorHidden_.store(true);
            // The pointer already in the picture must go with the next frame.
            newFrame_ = true;
            changed_ = {0, 0, bufWidth_, bufHeight_};
            if (CcmdQueue* main = CServerShared::instance().mainQueue())
                main->push(origin::Encoder, icmd::CursorHidden);
        }
        break;
    case icmd::CursorHidden:
        if (!cursorHidden_.exchange(true)) {
            newFrame_ = true;
            changed_ = {0, 0, bufWidth_, bufHeight_};
        }
        break;
    case icmd::ShowCursor:
        cursorHidden_.store(false);
        pictureChanged_ = true;
        break;
    default: break;
    }
}

void EncoderThread::resume() {
    if (startPaused_) {
        startPaused_ = false;
        pauseStart_ = 0;
        pausedTotal_ = 0;
        startTime_ = nowMicros();
        timer_.armPeriodic(periodMs_);
    } else if (paused_ && pauseStart_ > 0) {
        pausedTotal_ += elapsedMicros() - pauseStart_;
        pauseStart_ = 0;
    } else if (paused_) {
        startTime_ = nowMicros();
        timer_.armPeriodic(periodMs_);
    }
    paused_ = false;
    if (soundActive_) wam.discard();
    // Sound captured during the pause may still be on its way; it is not recorded.
    soundFrom_ = nowMicros();
}

void EncoderThread::catchUpSound() {
    if (!soundActive_ || !samples_ || audioFrameBytes_ <= 0) return;
    if (wam.failed() && !soundLossReported_) {
        soundLossReported_ = true;
        const std::string why = wam.errorText();
        logLine(2, "EncoderThread::run - sound capture ended: " + why);
        post(msg::Warning, 0, 0, 0,
             "Sound capture stopped (" + why + "); the rest of the recording is silent.");
    }
    const double videoTime = writer_->video_time();
    std::vector<std::uint8_t> data;
    unsigned capacity = 0, recorded = 0;
    std::int64_t captured = 0;
    while (soundPosition() < videoTime) {
        if (wam.take(data, capacity, recorded, captured) != 1) break;
        placeSound(data, recorded, captured);
    }
}

double EncoderThread::soundPosition() const {
    return soundDelay_ + static_cast<double>(soundSamples_) / std::max(1, wam.samplesPerSecond());
}

void EncoderThread::placeSound(const std::vector<std::uint8_t>& block, unsigned recorded,
                               std::int64_t capturedMicros) {
    // Further off than this, the sound is moved to where it was captured (silence
    // put in, or sound left out); closer, it runs on by sample count, so jitter in
    // the capture times never reaches the file and a steady device never drifts.
    // 20 ms: above the capture clock's wobble, under a third of a picture period.
    constexpr double kSlackSeconds = 0.020;
    const int channels = std::max(1, wam.channels());
    const int rate = std::max(1, wam.samplesPerSecond());
    const std::size_t bytes = std::min<std::size_t>(block.size(), recorded);
    std::size_t count = bytes / (2 * static_cast<std::size_t>(channels));
    const auto* samples = reinterpret_cast<const std::int16_t*>(block.data());
    if (count == 0) return;
    // The server keeps at most a few seconds of sound for us and a monitor runs at
    // most its sink's latency ahead: a time further off than this is no capture time.
    constexpr std::int64_t kPlausibleMicros = 10'000'000;
    if (capturedMicros > 0 && std::llabs(capturedMicros - nowMicros()) > kPlausibleMicros) capturedMicros = 0;
    auto skip = [&](std::size_t n) {
        n = std::min(n, count);
        samples += n * static_cast<std::size_t>(channels);
        count -= n;
        capturedMicros += static_cast<std::int64_t>(static_cast<double>(n) * 1e6 / rate);
    };
    if (capturedMicros > 0) {
        if (capturedMicros < soundFrom_)
            skip(static_cast<std::size_t>(std::ceil(static_cast<double>(soundFrom_ - capturedMicros) * rate / 1e6)));
        if (count == 0) return;
        // Where this sound belongs on the video clock (pauses taken out). A picture
        // shows the screen as the last copy before it found it, somewhere in the
        // frame period before its time: half a period later is where the pictures
        // show, on average, what happened, and so where its sound goes.
        const double at = static_cast<double>(capturedMicros - startTime_ - pausedTotal_) / 1e6 +
                          0.5 / std::max(1, frameRate_);
        const double gap = at - soundPosition();
        if (!soundAligned_ || std::abs(gap) > kSlackSeconds) {
            const auto n = static_cast<std::size_t>(std::llround(std::abs(gap) * rate));
            if (soundAligned_) {
                char line[128];
                std::snprintf(line, sizeof line, "EncoderThread: sound moved by %+.0f ms to its capture time",
                              gap * 1000);
                logLine(6, line);
            }
            if (gap > 0) stageSound(nullptr, n);
            else skip(n);
            soundAligned_ = true;
        }
    }
    stageSound(samples, count);
}

void EncoderThread::stageSound(const std::int16_t* samples, std::size_t count) {
    const std::size_t channels = static_cast<std::size_t>(std::max(1, wam.channels()));
    const std::size_t frame = static_cast<std::size_t>(audioFrameBytes_) / 2;
    if (frame == 0) return;
    // A frame's worth at a time: a long gap of silence never sits in memory whole.
    while (count > 0) {
        const std::size_t n = std::min(count, frame / channels);
        if (samples) {
            soundStage_.insert(soundStage_.end(), samples, samples + n * channels);
            samples += n * channels;
        } else {
            soundStage_.insert(soundStage_.end(), n * channels, 0);
        }
        count -= n;
        soundSamples_ += static_cast<long long>(n);
        if (soundStage_.size() >= frame) {
            std::memcpy(samples_, soundStage_.data(), frame * 2);
            soundStage_.erase(soundStage_.begin(), soundStage_.begin() + static_cast<std::ptrdiff_t>(frame));
            writer_->write_audio_frame(samples_);
        }
    }
}

void EncoderThread::padSound() {
    if (!samples_ || audioFrameBytes_ <= 0) return;
    const double videoTime = writer_->video_time();
    if (soundPosition() >= videoTime && soundStage_.empty()) return;
    logLine(5, "EncoderThread::run - Not enough audio, adding empty sound frames");
    const int rate = std::max(1, wam.samplesPerSecond());
    const std::size_t channels = static_cast<std::size_t>(std::max(1, wam.channels()));
    const std::size_t frame = static_cast<std::size_t>(audioFrameBytes_) / 2 / channels;
    std::size_t missing = soundPosition() < videoTime
                              ? static_cast<std::size_t>(std::ceil((videoTime - soundPosition()) * rate))
                              : 0;
    // The last frame is completed with silence in any case.
    const std::size_t staged = soundStage_.size() / channels;
    if ((staged + missing) % frame) missing += frame - (staged + missing) % frame;
    stageSound(nullptr, missing);
}
