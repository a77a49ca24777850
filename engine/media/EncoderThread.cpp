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
#include <thread>

extern "C" {
#include <libavutil/frame.h>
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
#include "engine/media/EncoderLoop.h"
#include "engine/media/FlashVideoEncoder.h"
#include "engine/rfb/RfbCursor.h"
#include "engine/capture/KeyOverlay.h"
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

}  // namespace

EncoderThread::EncoderThread(const RecordingDeps& deps) : deps_(deps), outbound_(deps.outbound) {}

EncoderThread::~EncoderThread() {
    stopIt();
    cleanup();
}

void EncoderThread::cleanup() {
    composer_.end();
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
    composer_.attachSource(std::move(pictures), width, height);
    pixelFormat_ = pixelFormat;
    sourceWidth_ = width;
    sourceHeight_ = height;
    deps_.geometry.setSize({width, height});
    post(msg::RecordingSize, height, width);
}

void EncoderThread::stopIt() {
    if (running_.exchange(false)) logLine(5, "EncoderThread::stopIt - Stopping loop");
    wake_.set();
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
    pictureLead_ = s.mp4 ? 1.0 / std::max(1, frameRate_) : 0.0;
    outWidth_ = s.width;
    outHeight_ = s.height;
    if (s.mp4 && outWidth_ <= 0 && outHeight_ <= 0) {
        // The screen's size, even on both sides for 4:2:0.
        outWidth_ = sourceWidth_ & ~1;
        outHeight_ = sourceHeight_ & ~1;
    }

    framesSinceReport_ = 0;
    leftDown_ = rightDown_ = false;
    cursorHidden_.store(false);
    soundActive_ = false;
    soundLossReported_ = false;
    newFrame_ = pictureChanged_ = false;
    keysDrawn_ = false;
    changed_ = {};
    stats_ = {};
    outbound_.post(chan::Overlay2, msg::EncoderStarting, 0);

    wake_.tryConsume();

    try {
        recordSound_ = s.recordAudio;
        lastLevelAt_ = 0;
        wam.setSources(CWaveAudioMgr::sourcesFor(s.soundSource), s.desktopVolume);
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
        const FlvProfile profile = s.mp4 ? FlvProfile::mp4() : FlvProfile::choose(s.alternateEncoding, s.compression);
        // MP4: a key frame at least every 2 s, so that a cut-off file and a seek lose little.
        const int keyFrameRate = (s.mp4 ? 2 : 6) * frameRate_;
        writer_ = std::make_unique<FlashVideoEncoder>();
        char line[128];
        std::snprintf(line, sizeof line, "Starting recording at framerate: %d; keyFrameRate: %d",
                      frameRate_, keyFrameRate);
        logLine(3, line);
        logLine(5, "Encoding: " + s.compression + "; maxQuantizer: " + std::to_string(s.maxQuantizer));
        // The picture is in the codec's own format: the screen is converted into it once
        // per composition and the writer encodes it as it is.
        const int pixelFormat = FlashVideoEncoder::CodecPixelFormat(profile.videoCodec);
        composer_.begin(writer_->open_video(profile.videoCodec, outWidth_, outHeight_, profile.videoBitRate,
                                            frameRate_, keyFrameRate, pixelFormat, s.maxQuantizer),
                        pixelFormat, outWidth_, outHeight_);

        if (recordSound_) {
            try {
                samples_ = writer_->open_audio(profile.audioCodec, profile.audioBitRate,
                                               wam.samplesPerSecond(), wam.channels(), audioFrameBytes_);
                soundDelay_ = writer_->audio_delay();
                soundStage_.clear();
                soundSamples_ = 0;
                soundAligned_ = false;
                lateFor_ = aheadFor_ = 0;
                soundToCut_ = 0;
                soundAhead_ = soundBehind_ = 0;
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
        deps_.cursor.CopyShapeTo(composer_.painter().Cursor());
        deps_.cursor.CopyPositionTo(composer_.painter().Cursor());
        lastCursorX_ = lastCursorY_ = 0;
        running_.store(true);
        if (soundActive_) wam.discard();
        nextLongMark_ = kLongRecordingSeconds;
        // The clock and the timer start together, so that tick k finds k frames due.
        const std::int64_t start = nowMicros();
        pacer_.begin(frameRate_, startPaused_, start, s.mp4);
        soundFrom_ = start;
        if (!timer_.armPeriodic(pacer_.periodMs())) throw UException("cannot start the frame timer");

        // The loop and its random branding schedule.
        const auto outcome = EncoderLoop::run(
            {"EncoderThread", "No events for 15 seconds. Stopping encoder loop.", kSilenceMs, false,
             "the work file no longer takes writes"},
            running_, timer_, {wake_.fd(), true}, queue_, [&] { processCommands(false, s); },
            [&] {
                if (!tick(s)) return EncoderLoop::Tick::End;
                if (brandingStart_ + brandingLength_ < pacer_.framesWritten())
                    brandingStart_ += static_cast<long long>(45 + 45 * uniform(rng)) * frameRate_;
                return EncoderLoop::Tick::Done;
            },
            [&] { return writer_->write_failed(); }, [&] { stopIt(); });
        const bool fatal = outcome.fatal;
        const std::string& lastFailure = outcome.lastFailure;

        // The time recorded, pauses left out: what the file's length should be.
        const long long recordedMicros = pacer_.recordedMicros(nowMicros());

        // MP4 is timed by frame count: frames still due at the stop (a slow last
        // tick) are the last picture repeated, so the file lasts as long as the recording.
        if (s.mp4 && composer_.valid() && !pacer_.paused()) {
            try {
                const long long due = pacer_.framesDue(recordedMicros);
                for (long long i = 0; i < due; ++i) writer_->write_repeated_frame(composer_.picture());
                if (due > 0) pacer_.written(static_cast<int>(due));
            } catch (...) {
                logLine(2, "EncoderThread::run - the last frames: " + exceptionText());
            }
        }
        // Shutdown. A still screen stored its picture once, long before the end:
        // store it again at the last frame slot so the file lasts as long as the recording.
        if (composer_.valid()) {
            try {
                writer_->write_closing_frame(composer_.picture());
            } catch (...) {
                logLine(2, "EncoderThread::run - the closing picture: " + exceptionText());
            }
        }
        const double videoTime = writer_->video_time();
        if (soundActive_) {
            try {
                awaitSoundTail();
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
            char placed[128];
            std::snprintf(placed, sizeof placed,
                          "EncoderThread: sound placed up to %.0f ms after and %.0f ms before its capture times",
                          soundAhead_ * 1000, soundBehind_ * 1000);
            logLine(5, placed);
            closeSound(true);
        }
        stats_.videoSeconds = writer_->video_time();
        stats_.audioSeconds = writer_->audio_time();
        stats_.soundActive = recordSound_;
        deps_.stats.add(CUserStats::kTotalLen, static_cast<std::int32_t>(videoTime));
        try {
            writer_->close_flv_file();
        } catch (...) {
            logLine(2, "Error closing flash file (" + exceptionText() + ")");
        }
        workrecovery::clearMark(s.workFile);
        timer_.disarm();
        stopIt();
        cleanup();
        const int framesWritten = pacer_.framesWritten(), dropped = pacer_.droppedFrames();
        if (fatal)
            post(msg::Status, status::EncoderError, 2, 0, "EncoderThread: " + lastFailure);
        else
            post(msg::Status, status::EncoderStopped,
                 framesWritten > 0 ? status::StoppedWithFrames : status::StoppedEmpty);
        if (framesWritten > 15 * frameRate_ && dropped * 10 >= framesWritten)
            post(msg::FramesDropped, framesWritten, dropped, pacer_.maxDrop());
        char total[128];
        std::snprintf(total, sizeof total, "Total frames written: %d; dropped: %d; max/occasion: %d",
                      framesWritten, dropped, pacer_.maxDrop());
        logLine(3, total);
        std::snprintf(total, sizeof total, "Recorded time: %.3f s", static_cast<double>(recordedMicros) / 1e6);
        logLine(3, total);
        stats_.framesWritten = framesWritten;
        stats_.dropped = dropped;
        stats_.maxDrop = pacer_.maxDrop();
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
    pacer_.end();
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
    if (pacer_.paused()) {
        if (pending()) processCommands(true, s);
        if (soundActive_) wam.discard();
        return true;
    }
    if (!running_.load() || !queue_) return false;
    if (pending()) processCommands(true, s);
    if (pacer_.paused() || !running_.load()) return true;

    rfb::RfbCursor& own = composer_.painter().Cursor();
    deps_.cursor.CopyPositionTo(own);
    if (own.X() != lastCursorX_ || own.Y() != lastCursorY_) {
        pictureChanged_ = true;
        lastCursorX_ = own.X();
        lastCursorY_ = own.Y();
    }

    const long long video = pacer_.videoMicros(nowMicros());
    long long due = pacer_.framesDue(video);
    if (due <= 0) return true;

    // MP4 is timed by frame count: slots missed by a late tick keep the picture they
    // showed, and the new picture goes to the latest slot, as its time says.
    int missedWritten = 0;
    if (s.mp4 && due > 1 && composer_.valid() && writer_->frame_count() > 0) {
        pacer_.dropped(static_cast<int>(due - 1));
        for (; due > 1 && running_.load(); --due) {
            catchUpSound();
            writer_->write_repeated_frame(composer_.picture());
            pacer_.written(1);
            ++missedWritten;
        }
    }

    preparePicture(s);
    const int written = writeDueFrames(due, video) + missedWritten;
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

void EncoderThread::preparePicture(const RecordingSettings& s) {
    const int bufWidth = composer_.sourceWidth(), bufHeight = composer_.sourceHeight();
    const CaptureRect region = ClampRegion(deps_.geometry.region(), bufWidth, bufHeight);
    bool doCompose = !composer_.hasSource() || !composer_.holdsPicture() || !composer_.valid();
    if (!doCompose && newFrame_) {
        if (intersects(changed_, region))
            doCompose = true;
        else
            newFrame_ = false;
    }
    // A moved or resized zoom rectangle shows at once, on a still screen too (the
    // mirror source reports only what changed on the screen).
    if (!doCompose && !same(region, composer_.composedRegion())) doCompose = true;
    // Keys and clicks are drawn over a freshly composed picture, and their last
    // drawing goes the same way: while any shows, or just stopped, compose anew.
    KeyOverlay::View keys;
    if (s.showKeys) {
        keys = KeyOverlay::instance().view(KeyOverlay::NowMs());
        if (!keys.empty() || keysDrawn_) doCompose = true;
    }
    if (doCompose) {
        composer_.takePicture();
        const int frames = pacer_.framesWritten();
        composer_.compose(region, s, frames >= brandingStart_ && frames <= brandingStart_ + brandingLength_);
        if (s.showKeys) {
            composer_.drawKeys(region, keys.label, keys.rings);
            keysDrawn_ = !keys.empty();
        }
        pictureChanged_ = true;
        newFrame_ = true;
    }

    if (pictureChanged_ && !cursorHidden_.load() && bufWidth > 0 && region.width > 0 && region.height > 0) {
        composer_.drawCursor(region, newFrame_, leftDown_, rightDown_);
        newFrame_ = true;
    }
}

int EncoderThread::writeDueFrames(long long due, long long video) {
    if (!composer_.valid()) {
        catchUpSound();
        return 0;
    }
    AVFrame* picture = composer_.picture();
    // Stamped at the start of its frame slot, not at the moment this tick ran:
    // a tick that comes late (a busy machine) must not leave a picture a few
    // milliseconds before the next one, which players and ffprobe read as a
    // frame rate of 90. The slot is the latest one due, so the picture is at
    // most one period early against the sound.
    if (newFrame_)
        writer_->write_video_frame(picture, pacer_.slotStart(video));
    else
        writer_->write_repeated_frame(picture);
    pacer_.written(1);
    int written = 1;
    newFrame_ = false;

    long long extra = due - 1;
    if (extra > 0) {
        pacer_.dropped(static_cast<int>(extra));
        while (running_.load() && extra-- > 0) {
            catchUpSound();
            writer_->write_repeated_frame(picture);
            pacer_.written(1);
            ++written;
        }
    } else {
        catchUpSound();
    }
    return written;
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
        // Nothing is written while paused: what came before must not wait in memory.
        // That includes the sound of the last pictures, which a source that delivers
        // in bursts hands over late (the resume drops what is queued then).
        if (pacer_.pause(nowMicros()) && writer_) {
            try {
                awaitSoundTail();
            } catch (...) {
                logLine(2, "EncoderThread: the sound before the pause: " + exceptionText());
            }
            writer_->flush();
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
            deps_.cursor.CopyShapeTo(composer_.painter().Cursor());
            shapeCopied = true;
            pictureChanged_ = true;
        }
        break;
    case icmd::CursorMoved:
        if (!shapeCopied) {
            deps_.cursor.CopyPositionTo(composer_.painter().Cursor());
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
            if (deps_.state.flag(flag::ZoomLocked)) post(msg::ClearStatusText);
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
            changed_ = {0, 0, composer_.sourceWidth(), composer_.sourceHeight()};
            if (CcmdQueue* main = deps_.shared.mainQueue())
                main->push(origin::Encoder, icmd::CursorHidden);
        }
        break;
    case icmd::CursorHidden:
        if (!cursorHidden_.exchange(true)) {
            newFrame_ = true;
            changed_ = {0, 0, composer_.sourceWidth(), composer_.sourceHeight()};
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
    const bool wasNotStarted = pacer_.notStarted();
    if (pacer_.resume(nowMicros())) timer_.armPeriodic(pacer_.periodMs());
    if (wasNotStarted) startPaused_ = false;
    if (soundActive_) wam.discard();
    // Sound captured during the pause may still be on its way; it is not recorded.
    soundFrom_ = nowMicros();
    lateFor_ = 0;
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
    reportLevels();
}

void EncoderThread::reportLevels() {
    // About ten a second: enough for a meter to move, nothing for the door.
    constexpr std::int64_t kEveryMicros = 100'000;
    const std::int64_t now = nowMicros();
    if (lastLevelAt_ != 0 && now - lastLevelAt_ < kEveryMicros) return;
    lastLevelAt_ = now;
    int mic = -1, desktop = -1;
    wam.takePeaks(mic, desktop);
    post(msg::SoundLevel, mic < 0 ? -1 : soundLevelPercent(mic), desktop < 0 ? -1 : soundLevelPercent(desktop));
}

double EncoderThread::soundPosition() const {
    return soundDelay_ + static_cast<double>(soundSamples_) / std::max(1, wam.samplesPerSecond());
}

void EncoderThread::placeSound(const std::vector<std::uint8_t>& block, unsigned recorded,
                               std::int64_t capturedMicros) {
    // Sound that stays later than this behind its capture time gets silence put in
    // before it; closer, it runs on by sample count, so jitter in the capture times
    // never reaches the file and a steady device never drifts. 20 ms: above the
    // capture clock's wobble, under a third of a picture period.
    constexpr double kSlackSeconds = 0.020;
    // A capture time is an estimate from the stream's latency, which jumps on a source
    // that delivers in bursts: lateness counts only once it has held this long, in
    // sound and in time (a burst brings a second of sound at once), and then the least
    // of it is filled.
    constexpr double kSteadySeconds = 1.0;
    // Sound placed in the first seconds may still be moved back, once: its first
    // capture time may have been a guess.
    constexpr double kSettleSeconds = 5.0;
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
    // Nor is one far in the future (a monitor runs ahead by its sink's buffer at most):
    // a stream's first latency can be such a guess, and the first sound must not be
    // placed by it.
    constexpr std::int64_t kFutureMicros = 500'000;
    if (capturedMicros > nowMicros() + kFutureMicros) capturedMicros = 0;
    auto skip = [&](std::size_t n) {
        n = std::min(n, count);
        samples += n * static_cast<std::size_t>(channels);
        count -= n;
        capturedMicros += static_cast<std::int64_t>(static_cast<double>(n) * 1e6 / rate);
    };
    if (capturedMicros > 0) {
        // Captured before the start or during a pause: not part of the recording.
        if (capturedMicros < soundFrom_)
            skip(static_cast<std::size_t>(std::ceil(static_cast<double>(soundFrom_ - capturedMicros) * rate / 1e6)));
        if (count == 0) return;
        // Where this sound belongs on the video clock (pauses taken out). A picture
        // shows the screen as the last copy before it found it, somewhere in the
        // frame period before its time: half a period later is where the pictures
        // show, on average, what happened, and so where its sound goes.
        // A file timed by frame count (MP4) holds the picture of tick k as frame k-1,
        // one period before its time: its sound goes a period earlier too.
        const double at = static_cast<double>(pacer_.videoMicros(capturedMicros)) / 1e6 +
                          0.5 / std::max(1, frameRate_) - pictureLead_;
        const double gap = at - soundPosition();
        if (soundAligned_) {
            soundAhead_ = std::max(soundAhead_, -gap);
            soundBehind_ = std::max(soundBehind_, gap);
        }
        if (!soundAligned_) {
            // The first sound goes where it was captured.
            const auto n = static_cast<std::size_t>(std::llround(std::abs(gap) * rate));
            if (gap > 0) stageSound(nullptr, n);
            else skip(n);
            soundAligned_ = true;
            lateFor_ = 0;
        } else if (gap > kSlackSeconds) {
            // Later than its sample count puts it: sound the source or the server lost,
            // or only a jump in the latency estimate.
            if (lateFor_ <= 0) lateSince_ = nowMicros();
            lateLeast_ = lateFor_ > 0 ? std::min(lateLeast_, gap) : gap;
            lateFor_ += static_cast<double>(count) / rate;
            if (lateFor_ >= kSteadySeconds &&
                static_cast<double>(nowMicros() - lateSince_) >= kSteadySeconds * 1e6) {
                char line[128];
                std::snprintf(line, sizeof line, "EncoderThread: sound moved by %+.0f ms to its capture time",
                              lateLeast_ * 1000);
                logLine(6, line);
                stageSound(nullptr, static_cast<std::size_t>(std::llround(lateLeast_ * rate)));
                lateFor_ = 0;
            }
        } else if (gap < -kSlackSeconds && soundSamples_ < kSettleSeconds * rate) {
            // Placed later than its capture time says, in the first seconds: the first date
            // was wrong (a stream's first latency may still be a guess, even in the future).
            // Once that has held as long, the sound goes where it belongs.
            if (aheadFor_ <= 0) aheadSince_ = nowMicros();
            aheadLeast_ = aheadFor_ > 0 ? std::min(aheadLeast_, -gap) : -gap;
            aheadFor_ += static_cast<double>(count) / rate;
            lateFor_ = 0;
            if (aheadFor_ >= kSteadySeconds &&
                static_cast<double>(nowMicros() - aheadSince_) >= kSteadySeconds * 1e6) {
                char line[128];
                std::snprintf(line, sizeof line, "EncoderThread: sound moved by %+.0f ms to its capture time",
                              -aheadLeast_ * 1000);
                logLine(6, line);
                soundToCut_ = static_cast<long long>(std::llround(aheadLeast_ * rate));
                aheadFor_ = 0;
            }
        } else {
            // Sound placed after its capture time is kept whole once the sound has
            // settled: every sample delivered is in the file.
            lateFor_ = 0;
            aheadFor_ = 0;
        }
    }
    if (soundToCut_ > 0) {
        const std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(soundToCut_));
        skip(n);
        soundToCut_ -= static_cast<long long>(n);
    }
    stageSound(samples, count);
}

void EncoderThread::awaitSoundTail() {
    // Up to a burst of the slowest sources (two seconds) and a little.
    constexpr auto kLongest = std::chrono::milliseconds(2500);
    const auto until = std::chrono::steady_clock::now() + kLongest;
    for (;;) {
        catchUpSound();
        if (!soundActive_ || wam.failed() || soundPosition() >= writer_->video_time()) return;
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
