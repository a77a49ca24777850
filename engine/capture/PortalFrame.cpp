/*
 * Shares a screen through the ScreenCast portal and receives its pictures from a PipeWire stream.
 * Open starts the portal, stores any new restore token, sets up the pointer for the granted cursor
 * mode and opens the stream. The stream's frame and end callbacks run on a State object that the
 * callbacks hold by shared_ptr. Until Open has built the FrameSlots, frame keeps each picture
 * whole in State::first. Later pictures are copied straight into the slots, and each one is
 * followed by a frame-ready command for the encoder. Stop raises the stop flag and then closes the
 * stream and the portal; Close drops the slots.
 */
#include "engine/capture/PortalFrame.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/EngineCodes.h"
#include "common/UException.h"
#include "common/config/CConfig.h"
#include "common/log/Log.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "engine/capture/FrameSlots.h"
#include "engine/core/CServerShared.h"
#include "engine/rfb/RfbCursor.h"

// This state is shared with the stream callbacks, which hold their own shared_ptr to it. Open
// replaces it with a fresh State for each session, so an older stream's callbacks keep working on
// the old state.
struct PortalFrame::State {
    // Set by Stop and by ended. Once it is set, frame drops every picture, and ended's exchange
    // lets an end be reported at most once for each State.
    std::atomic<bool> stop{false};
    std::uint32_t cursorMode = platform::kPortalCursorHidden;
    CcmdQueue* encoder = nullptr;
    CoutboundQueue* outbound = nullptr;
    rfb::RfbCursor* cursor = nullptr;

    // Guards first, firstWidth, firstHeight and slots between PipeWire's thread and Open or Close.
    std::mutex mutex;
    std::condition_variable firstArrived;
    // Until the slots exist: the first picture, kept whole.
    std::vector<std::uint8_t> first;
    // Stays 0 until a picture arrives; Open's wait ends as soon as firstWidth is above 0.
    int firstWidth = 0, firstHeight = 0;
    // While this is null, every picture replaces first. Open sets it while holding the mutex.
    std::shared_ptr<FrameSlots> slots;
    // A picture of another size (a monitor's mode changed) is fitted into the
    // recording's size through this.
    std::vector<std::uint8_t> fitted;
    // Makes sure the size change is logged only once for each State.
    bool sizeChangeLogged = false;

    // Does something only in metadata cursor mode and only when the frame carries pointer data.
    void pointer(const platform::StreamPointer& p) {
        if (cursorMode != platform::kPortalCursorMetadata || !p.present) return;
        if (p.hasImage) {
            // Visible where alpha is at least half: the recorder's pointers are
            // fully visible or not at all.
            const std::size_t maskStride = (static_cast<std::size_t>(p.width) + 7) / 8;
            std::vector<std::uint8_t> mask(maskStride * static_cast<std::size_t>(p.height), 0);
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x)
                    if (p.image[(static_cast<std::size_t>(y) * p.width + x) * 4 + 3] >= 128)
                        mask[static_cast<std::size_t>(y) * maskStride + x / 8] |=
                            static_cast<std::uint8_t>(0x80 >> (x % 8));
            cursor->SetCursorShape(p.hotX, p.hotY, p.width, p.height, p.image.data(), mask.data());
        }
        // A pointer partly past the top or left edge is clamped to 0.
        if (p.visible) cursor->SetCursorPosition(std::max(0, p.x), std::max(0, p.y));
    }

    // Returns the whole frame when the compositor flags it, otherwise the union of the damage
    // rectangles. With no damage the result is a default-constructed CaptureRect.
    static CaptureRect changedPart(const platform::StreamFrame& f) {
        if (f.wholeChanged) return {0, 0, f.width, f.height};
        CaptureRect all;
        for (const auto& r : f.damage) all = FrameSlots::unite(all, {r.x, r.y, r.width, r.height});
        return all;
    }

    void frame(const platform::StreamFrame& f) {
        // The check comes before the pointer is handled, so after a stop neither the pointer nor
        // the picture is used.
        if (stop.load()) return;
        pointer(f.pointer);
        // A frame that carries only pointer data updates the cursor and publishes nothing.
        if (!f.pixels) return;
        std::shared_ptr<FrameSlots> s;
        {
            std::lock_guard lk(mutex);
            // Before the slots exist, rows are copied tightly packed (width x 4 bytes each),
            // leaving out the source's row padding, and Open is woken.
            if (!slots) {
                firstWidth = f.width;
                firstHeight = f.height;
                first.resize(static_cast<std::size_t>(f.width) * f.height * 4);
                for (int y = 0; y < f.height; ++y)
                    std::memcpy(&first[static_cast<std::size_t>(y) * f.width * 4], f.pixels + y * f.stride,
                                static_cast<std::size_t>(f.width) * 4);
                firstArrived.notify_all();
                return;
            }
            // The shared_ptr is copied under the lock, so a Close that runs now cannot free the
            // slots while the picture is published outside the lock.
            s = slots;
        }
        CaptureRect changed = changedPart(f);
        const std::uint8_t* pixels = f.pixels;
        std::size_t stride = f.stride;
        if (f.width != s->width() || f.height != s->height()) {
            // The recording keeps its size: the new picture's top-left part, the
            // rest black.
            if (!sizeChangeLogged)
                logLine(2, "PortalFrame - the shared screen is now " + std::to_string(f.width) + "x" +
                               std::to_string(f.height) + "; the recording stays " + std::to_string(s->width()) +
                               "x" + std::to_string(s->height()));
            sizeChangeLogged = true;
            // Zero-filled every time, so anything outside the new picture is black. Example: a
            // 1920x1080 recording and a 1280x720 picture give 720 copied rows of 5120 bytes and
            // the rest zero. A larger picture is cropped to its top-left 1920x1080.
            fitted.assign(s->stride() * static_cast<std::size_t>(s->height()), 0);
            const int rows = std::min(f.height, s->height());
            const std::size_t bytes = static_cast<std::size_t>(std::min(f.width, s->width())) * 4;
            for (int y = 0; y < rows; ++y)
                std::memcpy(&fitted[static_cast<std::size_t>(y) * s->stride()], f.pixels + y * f.stride, bytes);
            pixels = fitted.data();
            stride = s->stride();
            // The fitted buffer is rebuilt whole, so the whole recording counts as changed.
            changed = {0, 0, s->width(), s->height()};
        }
        changed = FrameSlots::unite({}, changed);
        const CaptureRect clip{0, 0, s->width(), s->height()};
        // Clips the change to the recording. A damage rectangle {1900, 10, 50, 20} on a 1920-wide
        // recording gives l = 1900 and r = 1920, so 20 columns are published.
        const int l = std::max(changed.left, clip.left), t = std::max(changed.top, clip.top);
        const int r = std::min(changed.left + changed.width, clip.width);
        const int b = std::min(changed.top + changed.height, clip.height);
        if (r <= l || b <= t) return;  // nothing on the screen changed
        s->publishFrom(pixels, stride, FrameSlots::nowMicros(), {l, t, r - l, b - t});
        // The frame-ready arguments pack left and top, then width and height, into the high and
        // low 16 bits. For l = 1900, t = 10 the first is (1900<<16)|10.
        if (encoder)
            encoder->push(codes::origin::Session, codes::icmd::FrameReady,
                          static_cast<std::int32_t>((static_cast<std::uint32_t>(l) << 16) | static_cast<std::uint32_t>(t)),
                          static_cast<std::int32_t>((static_cast<std::uint32_t>(r - l) << 16) |
                                                    static_cast<std::uint32_t>(b - t)));
    }

    // Also returns when Stop has already raised the flag, so a deliberate stop is not reported to
    // the user as a lost screen.
    void ended(const std::string& why) {
        if (stop.exchange(true)) return;
        logLine(2, "PortalFrame - " + why);
        outbound->post(codes::chan::Main, codes::msg::Status, codes::status::RecorderError, 0, 0, 0,
                       "The recording ended: the screen is no longer shared (" + why + ").");
        // The encoder finishes the file with what it has.
        if (encoder) encoder->push(codes::origin::Session, codes::icmd::Stop);
    }
};

PortalFrame::PortalFrame(const CaptureDeps& deps) : deps_(deps), state_(std::make_shared<State>()) {}

// Stop comes before Close, so the stream is closed before the slots are dropped.
PortalFrame::~PortalFrame() {
    Stop();
    Close();
}

bool PortalFrame::Preferred() {
    return platform::waylandSession();
}

// Ends any earlier session first. The fresh State leaves nothing from the old one: no first
// picture, no slots and no stop flag.
FrameSize PortalFrame::Open(std::shared_ptr<FrameSlots>& pictures, int& pixelFormat) {
    Stop();
    Close();
    state_ = std::make_shared<State>();
    State& s = *state_;
    s.outbound = &deps_.outbound;
    s.cursor = &deps_.cursor;
    // This may be null; frame and ended check it before pushing.
    s.encoder = deps_.shared.encoderQueue();

    CConfig& cfg = deps_.config;
    platform::PortalOptions options;
    options.restoreToken = cfg.portalRestoreToken;
    platform::PortalGrant grant;
    // A portal error is rethrown as UException with the portal's own text, after the portal has
    // been closed.
    try {
        grant = portal_.start(options);
    } catch (const platform::PortalError& e) {
        portal_.close();
        throw UException(e.what());
    }
    // Tokens work once: the new one replaces the old at once, before anything
    // else can fail.
    if (grant.restoreToken != cfg.portalRestoreToken) {
        cfg.portalRestoreToken = grant.restoreToken;
        // A failed save is only logged. The token in memory has already been replaced.
        if (cfg.save()) {
            deps_.outbound.post(codes::chan::Main, codes::msg::ConfigChanged);
        } else {
            logLine(2, "PortalFrame: could not save the portal's restore token");
        }
    }
    s.cursorMode = grant.cursorMode;
    logLine(5, "PortalFrame::Open - PipeWire node " + std::to_string(grant.node) + ", cursor mode " +
                   std::to_string(grant.cursorMode) + (grant.restoreToken.empty() ? "" : ", new restore token"));
    // The position then comes from the stream's pointer metadata in State::pointer, so reading it
    // from the display is switched off.
    if (grant.cursorMode == platform::kPortalCursorMetadata) {
        deps_.cursor.SetPositionFromDisplay(false);
    } else {
        // The pointer is in the picture (or hidden): the engine paints none.
        const std::uint8_t none[4] = {0, 0, 0, 0}, mask[1] = {0};
        // A 1x1 transparent shape with an empty mask.
        deps_.cursor.SetCursorShape(0, 0, 1, 1, none, mask);
    }

    auto state = state_;
    try {
        // The callbacks capture the State, not this, so they never touch the PortalFrame object
        // itself.
        stream_.open(grant.fd, grant.node, [state](const platform::StreamFrame& f) { state->frame(f); },
                     [state](const std::string& why) { state->ended(why); });
    } catch (const std::exception& e) {
        portal_.close();
        throw UException(std::string("PortalFrame::Open - ") + e.what());
    }

    std::unique_lock lk(s.mutex);
    // Waits up to kFirstFrameWaitMs (5000 ms, shown as 5 s) for the first picture. On a time-out
    // the lock is released before Stop, because Stop closes the stream while frame takes this same
    // mutex.
    if (!s.firstArrived.wait_for(lk, std::chrono::milliseconds(kFirstFrameWaitMs), [&] { return s.firstWidth > 0; })) {
        lk.unlock();
        Stop();
        throw UException("The shared screen sent no picture within " + std::to_string(kFirstFrameWaitMs / 1000) +
                         " s (is a PipeWire session manager such as WirePlumber running?)");
    }
    // The lock is still held here, so a picture that arrives meanwhile waits and then sees the
    // slots instead of landing in first. The stride of width x 4 matches how first was packed.
    auto slots = std::make_shared<FrameSlots>(s.firstWidth, s.firstHeight);
    slots->publishFrom(s.first.data(), static_cast<std::size_t>(s.firstWidth) * 4, FrameSlots::nowMicros(),
                       {0, 0, s.firstWidth, s.firstHeight});
    // Frees the buffer; from now on frame publishes directly into the slots.
    s.first.clear();
    s.first.shrink_to_fit();
    s.slots = slots;
    lk.unlock();

    logLine(5, "PortalFrame::Open - shared screen " + std::to_string(slots->width()) + "x" +
                   std::to_string(slots->height()));
    deps_.outbound.post(codes::chan::Main, codes::msg::Status, codes::status::RecorderStarted);
    pixelFormat = PixelFormat32bppRGB;
    pictures = slots;
    return {slots->width(), slots->height()};
}

// After this, a picture that still arrives is kept in first again, as it was before Open.
void PortalFrame::Close() {
    std::lock_guard lk(state_->mutex);
    state_->slots.reset();
}

bool PortalFrame::IsStopped() const {
    return state_->stop.load();
}

// The flag is raised before the stream closes, so a frame handler that is still running drops its
// picture.
void PortalFrame::Stop() {
    state_->stop.store(true);
    // No frame handler runs once the stream is closed.
    stream_.close();
    portal_.close();
}
