/*
 * Runs the recording session through a shared Core that owns the frame source, the input hooks,
 * the encoder and voice-over threads, and the saved display mode. A start runs under the session
 * lock in a fixed order: pick the frame source, start the hooks, fit the region (perhaps changing
 * the display mode), open the source, attach its buffer to the encoder, and launch the encoder
 * thread. A stop raises the lock's stopping flag, asks both threads to end, waits up to kJoinMs
 * for each, and then undoes capture through release. When the encoder thread ends on its own, it
 * cleans up only if Core is still alive and no stop is under way.
 */
#include "engine/media/RfbView.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "common/EngineCodes.h"
#include "common/ExceptionText.h"
#include "common/UException.h"
#include "common/config/CConfig.h"
#include "common/log/Log.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/capture/CHookThread.h"
#include "engine/capture/FrameSources.h"
#include "engine/capture/GdiFrame.h"
#include "engine/capture/LoopThread.h"
#include "engine/capture/PortalFrame.h"
#include "engine/capture/VideoFrame.h"
#include "engine/core/CStateMgr.h"
#include "engine/core/CaptureGeometry.h"
#include "engine/media/AudioEncoderThread.h"
#include "engine/media/EncoderThread.h"
#include "engine/media/SessionLock.h"
#include "platform/DisplayMode.h"

using namespace codes;

namespace rfb {

// Held by shared_ptr. The encoder thread's lambda captures only selfRef, a weak pointer, so it
// reaches Core only while RfbView still owns it.
struct RfbView::Core {
    CcmdQueue& encoderQueue;
    CcmdQueue& voiceOverQueue;
    const RecordingDeps deps;
    CoutboundQueue& outbound;
    // The session's operations, one at a time; its stop flag says a stop is under
    // way and cleans up itself.
    SessionLock mutex;

    std::unique_ptr<VideoFrame> frame;
    std::string method;
    bool portalSource = false;  // frame is the Wayland portal's
    // stopped and released can differ. After the encoder ends on its own, encoderEnded sets
    // released but leaves stopped false, and the next start or stop finishes the job.
    bool stopped = true;
    bool released = true;  // frame loop, hooks and display are back to normal
    // Created up front and replaced with a fresh object whenever a join times out. The abandoned
    // thread keeps the old one through its own shared_ptr.
    std::shared_ptr<EncoderThread> encoder = std::make_shared<EncoderThread>(deps);
    std::unique_ptr<LoopThread> encoderThread;
    std::unique_ptr<CHookThread> hooks;
    std::shared_ptr<AudioEncoderThread> audio = std::make_shared<AudioEncoderThread>(outbound);
    std::unique_ptr<LoopThread> audioThread;
    bool desktopResized = false;
    platform::DisplayModeInfo savedMode;
    // Set by the RfbView constructor right after make_shared. startCapture hands it to the encoder
    // thread.
    std::weak_ptr<Core> selfRef;

    Core(CcmdQueue& e, CcmdQueue& v, const RecordingDeps& d)
        : encoderQueue(e), voiceOverQueue(v), deps(d), outbound(d.outbound) {}

    void toClient(int eType, int code, int p2 = 0, int p3 = 0, int p4 = 0, int flags = 0,
                  const std::string& text = {}) {
        outbound.post(eType, code, p2, p3, p4, flags, text);
    }
    void sendRegion(const CaptureRect& r) {
        toClient(chan::Main, msg::CaptureRect, r.left, r.top, r.width, r.height);
    }

    CaptureDeps captureDeps() const { return {deps.config, deps.outbound, deps.shared, deps.cursor}; }
    void createFrameSource(CConfig& cfg);
    void openFrameSource(CConfig& cfg);
    void fitRegion(CConfig& cfg);
    void startCapture(bool paused);
    void stopCapture();
    // Stops the voice-over recorder and waits for it. mutex held.
    void stopVoiceOver();
    // Stops the frame loop and the hooks and puts the display mode back. mutex held.
    void release();
    // From the encoder thread when its run ended by itself (error, silence).
    static void encoderEnded(const std::shared_ptr<Core>& self);
};

// Chooses the frame source. "portal" always uses the portal, and "mirror" uses it when
// PortalFrame::Preferred() says so. Otherwise mirror falls back to vnc when no driver is found,
// "gdi" uses a screen copy, and every other mode takes createRfbFrame, which may leave frame null
// for the caller to report. method records the mode actually used, and RefreshFrameSource compares
// against it.
void RfbView::Core::createFrameSource(CConfig& cfg) {
    frame.reset();
    // On Wayland no X source sees the desktop: the default (and "portal") takes
    // the screen-sharing portal.
    portalSource = cfg.frameMode == "portal" || (cfg.frameMode == "mirror" && PortalFrame::Preferred());
    if (portalSource) {
        if (cfg.frameMode != "portal") logLine(5, "RfbView: a Wayland session, capturing through the portal");
        frame = std::make_unique<PortalFrame>(captureDeps());
        method = cfg.frameMode;
        return;
    }
    if (cfg.frameMode == "mirror") {
        frame = createMirrorFrame(captureDeps());
        if (!frame) {
            toClient(chan::Main, msg::Warning, 0, 0, 0, 0,
                     "Can't find Mirror Driver. Will use alternate capture driver.");
            // Changing cfg.frameMode here sends the check below to createRfbFrame, and method then
            // records "vnc".
            cfg.frameMode = "vnc";
        }
    } else if (cfg.frameMode == "gdi") {
        frame = std::make_unique<GdiFrame>(captureDeps());
    }
    if (cfg.frameMode != "mirror" && cfg.frameMode != "gdi") frame = createRfbFrame();
    method = cfg.frameMode;
}

void RfbView::Core::openFrameSource(CConfig& cfg) {
    std::shared_ptr<FrameSlots> pictures;
    int format = 0;
    FrameSize size;
    try {
        // The region is set to the whole source before the client hears of it. While zoomed, the
        // client is not sent this region.
        size = frame->Open(pictures, format);
        const CaptureRect whole{0, 0, size.width, size.height};
        deps.geometry.setRegion(whole);
        if (!deps.state.flag(flag::Zoomed)) sendRegion(whole);
    } catch (const UException&) {
        // Only a mirror source that is not the portal falls back. The fallback is rebuilt, saved
        // and reopened, and if this second Open fails its exception goes to the caller.
        if (cfg.frameMode != "mirror" || portalSource) throw;
        cfg.frameMode = "vnc";
        createFrameSource(cfg);
        toClient(chan::Overlay, msg::ZoomSizeChanged);
        // The fallback sticks: the recorder re-reads the file on message 54.
        if (!cfg.save()) logLine(2, "RfbView: could not save the capture method fallback");
        toClient(chan::Main, msg::ConfigChanged);
        if (!frame) throw UException("the VNC capture method is not available in this build");
        size = frame->Open(pictures, format);
        toClient(chan::Main, msg::Warning, 0, 0, 0, 0,
                 "Can't connect to Mirror Driver. Will use alternate capture driver.");
    }
    // pictures is moved in, so the encoder alone holds this side of the buffer. The encoder also
    // gets encoderQueue.
    encoder->AttachFrameBuffer(std::move(pictures), size.width, size.height, format, &encoderQueue);
}

// Step 5 to 7 of a start: the display mode the settings ask for, and the region
// fitted into the display.
void RfbView::Core::fitRegion(CConfig& cfg) {
    desktopResized = false;
    platform::DisplayMode display;
    platform::DisplayModeInfo current;
    // If the current mode cannot be read, savedMode is not updated and desktopResized stays false.
    // release then never restores a mode, and the region is left as it is.
    if (const int err = display.current(current); err != 0) {
        logLine(2, "Unable to get current display settings (error=" + std::to_string(err) +
                       "). Not resizing desktop.");
        return;
    }
    savedMode = current;
    auto& geo = deps.geometry;
    const bool zoomed = deps.state.flag(flag::Zoomed);
    int dispW = current.width, dispH = current.height;

    if (cfg.resizeDesktop) {
        logLine(5, "ResizeDesktop option is set. Checking current settings.");
        // A value of 0 was never set: keep the current one.
        platform::DisplayModeInfo wanted{
            cfg.resizeDesktopWidth ? cfg.resizeDesktopWidth : current.width,
            cfg.resizeDesktopHeight ? cfg.resizeDesktopHeight : current.height,
            cfg.resizeDesktopBpp ? cfg.resizeDesktopBpp : current.bitsPerPixel,
            cfg.resizeDesktopHz ? cfg.resizeDesktopHz : current.refreshHz};
        // All four values must match for no change to be made. Example: setting only
        // resizeDesktopHz to the current rate gives the "same as current" message.
        if (wanted.width == current.width && wanted.height == current.height &&
            wanted.bitsPerPixel == current.bitsPerPixel && wanted.refreshHz == current.refreshHz) {
            logLine(5, "Display mode change settings same as current. Not resizing desktop.");
        } else if (const int t = display.test(wanted); t != 0) {
            logLine(2, "Display mode change test failed (error=" + std::to_string(t) + " " +
                           platform::displayModeErrorText(t) + "). Not resizing desktop.");
        } else if (const int c = display.set(wanted); c != 0) {
            logLine(2, "Display mode change (actual change) failed (error=" + std::to_string(c) +
                           " " + platform::displayModeErrorText(c) + "). Not resizing desktop.");
        } else {
            desktopResized = true;
            dispW = wanted.width;
            dispH = wanted.height;
            toClient(chan::Main, msg::DisplayModeSet, dispW, dispH);
            // While zoomed, the region is first shrunk to fit, then moved back inside. Example:
            // display set to 1024x768 with an 800x600 region at left 400. The width stays 800,
            // 400+800 exceeds 1024, so left becomes 224; the origin changed, so the client gets
            // the region and the packed origin.
            if (zoomed) {
                CaptureRect r = geo.region();
                r.width = std::min(r.width, dispW);
                r.height = std::min(r.height, dispH);
                const CaptureRect before = r;
                if (r.left + r.width > dispW) r.left = dispW - r.width;
                if (r.top + r.height > dispH) r.top = dispH - r.height;
                geo.setRegion(r);
                if (r.left != before.left || r.top != before.top) {
                    sendRegion(r);
                    // The origin is packed as top times 65536 plus left. Example: top 100, left 50
                    // gives 6553650.
                    toClient(chan::Overlay2, msg::CaptureOrigin, (r.top << 16) + r.left);
                }
            } else {
                CaptureRect r = geo.region();
                r.width = dispW;
                r.height = dispH;
                geo.setRegion(r);
                sendRegion(r);
            }
            // Returning here skips the no-resize fitting below, since the region was already
            // fitted to the new mode.
            return;
        }
    }
    // Reached when no resize was asked, the mode was already right, or a change failed; dispW and
    // dispH are then the current mode's. A zoomed region is only moved here, never shrunk. max(0)
    // keeps the origin at 0 when the region is wider than the display, e.g. width 2000 on a 1920
    // display gives left 0.
    CaptureRect r = geo.region();
    if (zoomed) {
        const CaptureRect before = r;
        if (r.left + r.width > dispW) r.left = std::max(0, dispW - r.width);
        if (r.top + r.height > dispH) r.top = std::max(0, dispH - r.height);
        if (r.left != before.left || r.top != before.top) {
            geo.setRegion(r);
            sendRegion(r);
            toClient(chan::Overlay2, msg::CaptureOrigin, (r.top << 16) + r.left);
        }
    } else {
        // When not zoomed, the region takes the display's size and keeps its origin.
        r.width = dispW;
        r.height = dispH;
        geo.setRegion(r);
        sendRegion(r);
    }
}

void RfbView::Core::startCapture(bool paused) {
    // A recording whose encoder ended by itself is cleaned up before the next one.
    if (!stopped) stopCapture();
    std::lock_guard lk(mutex);
    // Cleared first so that the failure path's release undoes whatever steps did run.
    stopped = false;
    released = false;
    CConfig& cfg = deps.config;
    try {
        deps.cursor.SetHalo(cfg.recordMouseHalo);
        deps.cursor.RetrySource();
        createFrameSource(cfg);
        if (!frame)
            throw UException("The \"" + cfg.frameMode +
                             "\" capture method is not available in this build. Set frameMode "
                             "to \"gdi\" (screen copy) in the settings.");
        // Thread priority and the process folder stay as they are: a Linux thread
        // cannot take back a priority it gave up, and the folder is process-wide.
        logLine(5, "Hardware Acceleration not dis");
        // The hooks start before the region is fitted and the source opened. A failure after this
        // point stops them again through release.
        hooks = CHookThread::StartForRecording(cfg, {deps.shared, deps.outbound});
        fitRegion(cfg);
        // No common switch for wallpaper or composition on an X desktop.
        if (!platform::desktopCompositionSupported())
            logLine(5, "Desktop composition: not supported on this desktop, left as it is");
        if (!platform::wallpaperRemovalSupported())
            logLine(5, "Wallpaper removal: not supported on this desktop, left as it is");
        openFrameSource(cfg);
        // The recording writes to the work file, the same path forRecording copies into workFile.
        cfg.filename = cfg.workFilePath();

        // A thread abandoned by an earlier stop may still hold the old encoder.
        if (encoderThread && !encoderThread->tryJoin(0)) encoder = std::make_shared<EncoderThread>(deps);
        encoderThread.reset();
        // The settings are copied here on the calling thread, so a settings reload during the run
        // affects only the next one.
        encoder->UseSettings(RecordingSettings::forRecording(cfg));
        encoder->SetStartPaused(paused);
        auto enc = encoder;
        // The lambda keeps the encoder alive through its own shared_ptr. After run returns, it
        // calls encoderEnded only if the weak selfRef still locks.
        encoderThread = std::make_unique<LoopThread>(EncoderThread::kThreadName, [enc, self = selfRef] {
            enc->run();
            if (auto core = self.lock()) encoderEnded(core);
        });
    } catch (...) {
        const std::string text = exceptionText();
        logLine(2, "RfbView::StartCapture - " + text);
        release();
        stopped = true;
        // The client waits for the recorder to start; tell it why it will not.
        toClient(chan::Main, msg::Status, status::RecorderError, 0, 0, 0, text);
    }
}

// Each part is undone only if it was set up, so this works after a start that failed at any step.
// frame is stopped and closed but not destroyed, so RefreshFrameSource and the next start find it.
void RfbView::Core::release() {
    if (frame) {
        try {
            frame->Stop();
            frame->Close();
        } catch (...) {
            // A failing frame source is only logged, so the hooks and the display mode are still
            // restored after it.
            logLine(2, "RfbView::StopCapture - closing the frame source: " + exceptionText());
        }
    }
    if (hooks) {
        hooks->Stop();
        hooks.reset();
    }
    if (desktopResized) {
        platform::DisplayMode display;
        if (const int err = display.set(savedMode); err != 0) {
            logLine(2, "Unable to get reset display settings (error=" + std::to_string(err) +
                           "). Not un-resizing desktop.");
        } else {
            desktopResized = false;
            auto& geo = deps.geometry;
            CaptureRect r = geo.region();
            r.width = savedMode.width;
            r.height = savedMode.height;
            geo.setRegion(r);
            // The geometry's region and size go back to the mode saved by fitRegion. The client is
            // sent the region and the recording size.
            geo.setSize({savedMode.width, savedMode.height});
            sendRegion(r);
            toClient(chan::Main, msg::RecordingSize, savedMode.height, savedMode.width);
        }
    }
    released = true;
}

void RfbView::Core::stopCapture() {
    // Raised before taking the lock. An encoder thread waiting in encoderEnded then gives up
    // instead of waiting for a lock this stop holds while it joins that same thread.
    mutex.setStopping(true);
    std::lock_guard lk(mutex);
    if (encoderThread) {
        // Also while the encoder is still starting: the stop waits in its queue.
        if (encoderThread->isRunning()) {
            encoderQueue.push(origin::Session, icmd::Stop);
            encoder->stopIt();
            toClient(chan::Overlay, msg::RecordingStopping);
        }
        // Waits up to kJoinMs (15 s) for the encoder thread to end.
        if (!encoderThread->tryJoin(kJoinMs)) {
            logLine(2, "Timeout waiting for Encoder Thread to finish.");
            // It keeps the old encoder; the next recording gets a new one.
            encoder = std::make_shared<EncoderThread>(deps);
        }
        encoderThread.reset();
    }
    stopVoiceOver();
    // Skipped when encoderEnded already released after the encoder ended on its own.
    if (!released) release();
    stopped = true;
    // Cleared only after everything is done, so a later encoderEnded can take the lock again.
    mutex.setStopping(false);
}

// Runs on the encoder thread with a shared_ptr locked from selfRef. It does nothing when a stop is
// under way or capture is already released. Otherwise it releases but leaves stopped false, so the
// next StartCapture or StopCapture joins the thread.
void RfbView::Core::encoderEnded(const std::shared_ptr<Core>& self) {
    // A stop under way does this itself (and may be waiting for us).
    if (!self->mutex.lockUnlessStopping()) return;
    // adopt_lock: lockUnlessStopping already took the lock, and this guard only gives it back.
    std::lock_guard lk(self->mutex, std::adopt_lock);
    if (self->released) return;
    logLine(5, "RfbView - the encoder ended; stopping the capture");
    self->release();
}

RfbView::RfbView(CcmdQueue& encoderQueue, CcmdQueue& voiceOverQueue, const RecordingDeps& deps)
    : core_(std::make_shared<Core>(encoderQueue, voiceOverQueue, deps)) {
    // Must be set before any StartCapture, because the encoder thread's lambda captures it.
    core_->selfRef = core_;
}

RfbView::~RfbView() {
    // A running session is stopped first. The voice-over is then stopped under the lock whether or
    // not a recording ran, and the frame source is destroyed last.
    if (!core_->stopped) core_->stopCapture();
    std::lock_guard lk(core_->mutex);
    core_->stopVoiceOver();
    core_->frame.reset();
}

void RfbView::StartCapture(bool paused) { core_->startCapture(paused); }

void RfbView::StopCapture() { core_->stopCapture(); }

bool RfbView::Stopped() const {
    // Takes the lock, so it waits for a start or stop in progress to finish.
    std::lock_guard lk(core_->mutex);
    return core_->stopped;
}

void RfbView::PauseCapture() {
    // No lock and no state check. The command is queued and the overlay told even when nothing is
    // recording.
    core_->encoderQueue.push(origin::Session, icmd::Pause);
    core_->toClient(chan::Overlay, msg::Pause);
}

void RfbView::ResumeCapture() {
    core_->encoderQueue.push(origin::Session, icmd::Resume);
    core_->toClient(chan::Overlay, msg::Resume);
}

void RfbView::RestoreCursor() { core_->encoderQueue.push(origin::Session, icmd::ShowCursor); }

void RfbView::RefreshFrameSource() {
    std::lock_guard lk(core_->mutex);
    CConfig& cfg = core_->deps.config;
    // The source is rebuilt only between recordings and only for a changed mode. The overlay is
    // told in every case.
    if (cfg.frameMode != core_->method && core_->stopped) core_->createFrameSource(cfg);
    core_->toClient(chan::Overlay, msg::ZoomSizeChanged);
}

// Works like the encoder part of stopCapture. The stop is both queued and signalled, the join
// waits up to kJoinMs, and a timeout leaves the old recorder to its thread.
void RfbView::Core::stopVoiceOver() {
    if (!audioThread) return;
    if (audioThread->isRunning()) {
        // Also while the recorder is still starting: the stop waits in its queue.
        voiceOverQueue.push(origin::Session, icmd::Stop);
        audio->stopIt();
    }
    if (!audioThread->tryJoin(kJoinMs)) {
        logLine(2, "Timeout waiting for AudioEncoder Thread to finish.");
        // It keeps the old recorder; the next voice-over gets a new one.
        audio = std::make_shared<AudioEncoderThread>(outbound);
    }
    audioThread.reset();
}

void RfbView::StartVoiceOver() {
    std::lock_guard lk(core_->mutex);
    // A running recorder is left alone. One that ended on its own is joined without waiting and
    // dropped before a new thread starts.
    if (core_->audioThread) {
        if (core_->audioThread->isRunning()) {
            logLine(5, "RfbView::StartVoiceOver - the voice-over recorder is already running");
            return;
        }
        // The last one ended by itself (error or silence).
        core_->audioThread->tryJoin(0);
        core_->audioThread.reset();
    }
    // The same recorder object is reused across voice-overs. Its queue is attached and its
    // settings copied on each start.
    auto audio = core_->audio;
    audio->AttachQueue(&core_->voiceOverQueue);
    audio->UseSettings(RecordingSettings::forVoiceOver(core_->deps.config));
    core_->audioThread = std::make_unique<LoopThread>(AudioEncoderThread::kThreadName,
                                                      [audio] { audio->run(); });
}

void RfbView::StopVoiceOver() {
    std::lock_guard lk(core_->mutex);
    core_->stopVoiceOver();
}

void RfbView::PauseVoiceOver() { core_->voiceOverQueue.push(origin::Session, icmd::Pause); }

void RfbView::ResumeVoiceOver() { core_->voiceOverQueue.push(origin::Session, icmd::Resume); }

double RfbView::GetVoiceOverTime() {
    std::lock_guard lk(core_->mutex);
    // Reads the current recorder object. After a timed-out stop, that is the fresh one, not the
    // one still running on the abandoned thread.
    return core_->audio->VoiceOverTime();
}

}  // namespace rfb
