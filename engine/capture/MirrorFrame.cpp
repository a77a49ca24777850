#include "engine/capture/MirrorFrame.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/UException.h"
#include "common/config/CConfig.h"
#include "common/log/Log.h"

namespace mirror = platform::mirror;

namespace {

// Status and error numbers as their 32-bit pattern in lowercase hexadecimal.
std::string hex(long long value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool isMirrorString(const std::string& s) {
    return s == MirrorFrame::kMirageString || s == MirrorFrame::kDemoForgeString;
}

}  // namespace

MirrorFrame::MirrorFrame(const CaptureDeps& deps, platform::DamageMirror& device)
    : deps_(deps), config_(&deps.config), mgr_(deps), driver_(device) {}

MirrorFrame::~MirrorFrame() {
    if (!mgr_.IsStopped()) mgr_.Stop();
    if (mapped_)
        UnmapBuffer();
    else if (attachedHere_ || context_)
        // A failed map can leave the device attached; it must not outlive its frame.
        DetachMirrorDevice();
    // mgr_ is destroyed after this body.
}

bool MirrorFrame::DevicePresent(platform::DamageMirror& device) {
    for (const platform::DisplayDevice& d : device.devices()) {
        if (isMirrorString(d.deviceString)) {
            logLine(5, "Found display device " + d.deviceString + " : " + d.deviceName);
            return true;
        }
    }
    return false;
}

void MirrorFrame::FindMirrorDevice() {
    if (driver_.remoteSession())
        throw UException("Running in a Remote Desktop session. Can't operate in this environment.");
    device_ = {};
    for (const platform::DisplayDevice& d : driver_.devices()) {
        logLine(6, "Display devices in enum: " + d.deviceString + " - " + d.deviceName);
        if (isMirrorString(d.deviceString)) {
            logLine(5, "Found display device " + d.deviceString + " : " + d.deviceName);
            device_ = d;
            break;
        }
    }
}

FrameSize MirrorFrame::Open(std::shared_ptr<FrameSlots>& pictures, int& pixelFormat) {
    if (mapped_ || mgr_.GetThread()) {
        // A second Open without Close: start over rather than run two loops.
        Stop();
        Close();
    }
    config_ = &deps_.config;
    FindMirrorDevice();
    if (device_.deviceString.empty()) throw UException("Mirror driver not found.");

    // Two copies per frame period: a change waits at most half a period for its
    // pixels, and a screen that never rests costs two partial copies a frame.
    driver_.setCopyIntervalMs(std::max(1, MirrorProtocolMgr::PeriodFor(config_->frameRate, false) / 2));

    for (int attempt = 1;; ++attempt) {
        if (!AttachMirrorDevice()) {
            if (attempt >= kAttempts) throw UException("Unable to load mirror driver.");
            continue;
        }
        errno = 0;
        const int result = driver_.escape(context_, mirror::kEscapeMap, 0, nullptr, sizeof pair_, &pair_);
        const int lastError = errno;
        if (result > 0) {
            mgr_.Configure(pair_.changeBuffer, driver_.retainView(pair_.changeBuffer), width_, height_,
                           driver_.changeEvent(pair_.changeBuffer),
                           driver_.pointerActivity(pair_.changeBuffer),
                           driver_.connectionLost(pair_.changeBuffer));
            mapped_ = true;
            break;
        }
        const std::string text = "Unable to connect to mirror driver(1). Pipe Map failed with error " +
                                 std::to_string(result) + ". LastError = " + std::to_string(lastError);
        if (context_ && driver_.escape(context_, mirror::kEscapeQuery, 0, nullptr, 0, nullptr) == 1)
            UnmapBuffer();
        if (attempt >= kAttempts) throw UException(text);
        pause(kRetryPauseMs);
        logLine(2, text);
    }

    pixelFormat = PixelFormat32bppRGB;
    auto slots = std::make_shared<FrameSlots>(width_, height_);
    auto screenLock = driver_.pixelLock(pair_.screenBuffer);
    {
        // The attach painted the whole desktop: the first picture is there at once,
        // before the loop's first period ends.
        std::unique_lock<std::mutex> lock;
        if (screenLock) lock = std::unique_lock(*screenLock);
        slots->publishFrom(static_cast<const std::uint8_t*>(pair_.screenBuffer),
                           static_cast<std::size_t>(width_) * 4, FrameSlots::nowMicros(),
                           {0, 0, width_, height_});
    }
    mgr_.SetPictures(pair_.screenBuffer, slots, std::move(screenLock));
    pictures = std::move(slots);
    mgr_.Start();
    return {width_, height_};
}

bool MirrorFrame::AttachMirrorDevice() {
    mode_ = {};
    platform::MirrorMode primary;
    if (!driver_.primaryMode(primary)) {
        logLine(2, "Unable to connect to mirror driver: Error: no display contains the point (0, 0)");
        return false;
    }
    width_ = primary.width;
    height_ = primary.height;
    mode_.x = 0;
    mode_.y = 0;
    mode_.width = primary.width;
    mode_.height = primary.height;
    mode_.bitsPerPixel = primary.bitsPerPixel;
    mode_.fields = mirror::kFieldPosition | mirror::kFieldBitsPerPel | mirror::kFieldWidth |
                   mirror::kFieldHeight;

    WriteDeviceSettings(1, 32);
    // Attaching the damage mirror never moves the pointer, so there is no
    // position to remember and put back.
    if (mode_.bitsPerPixel == 24) mode_.bitsPerPixel = 32;

    std::string error;
    int status = driver_.changeSettings(device_.deviceName, &mode_, mirror::kUpdateSettings);
    if (status != mirror::kChangeOk) {
        error = "ChangeDisplaySettingsEx(1) failed with status 0x" + hex(status);
    } else {
        status = driver_.changeSettings(device_.deviceName, &mode_, 0);
        attachedHere_ = attachedHere_ || status == mirror::kChangeOk;
        if (status != mirror::kChangeOk)
            error = "ChangeDisplaySettingsEx(2) failed with status 0x" + hex(status);
    }
    if (!error.empty()) {
        // The map that follows goes to whatever context is still held and fails.
        logLine(2, "Unable to connect to mirror driver: Error: " + error);
        return true;
    }

    // A context kept from a failed map is replaced, not leaked.
    ReleaseContext();
    context_ = driver_.createContext(device_.deviceName);
    if (!context_) {
        const std::string text = "Unable to connect to mirror driver. CreateDC failed: 0x" + hex(errno);
        pause(kContextPauseMs);
        logLine(2, text);
        return false;
    }
    return true;
}

void MirrorFrame::WriteDeviceSettings(std::uint32_t attach, std::uint32_t forcedBpp) {
    for (const auto& [name, value] : {std::pair<const char*, std::uint32_t>{mirror::kSettingAttach, attach},
                                      {mirror::kSettingForcedBpp, forcedBpp}}) {
        if (const int rc = driver_.writeSetting(name, value); rc != 0) {
            logLine(2, std::string("Can't open registry path (") + name + "). Error = " +
                           std::to_string(rc));
            return;
        }
    }
}

void MirrorFrame::ReleaseContext() {
    if (!context_) return;
    if (!driver_.deleteContext(context_))
        logLine(5, "Error deleting Mirror Driver Device Context: 0x" + hex(errno));
    context_ = 0;
}

void MirrorFrame::DetachMirrorDevice() {
    ReleaseContext();
    WriteDeviceSettings(0, 0);
    // With "Attach.ToDesktop" now 0 the device leaves the desktop.
    driver_.changeSettings(device_.deviceName, nullptr, 0);
    attachedHere_ = false;
}

void MirrorFrame::UnmapBuffer() {
    errno = 0;
    const int result = driver_.escape(context_, mirror::kEscapeUnmap, sizeof pair_, &pair_, 0, nullptr);
    if (result <= 0) {
        const int error = errno;
        // The device refused: drop our own mappings all the same.
        driver_.unmapView(pair_.changeBuffer);
        driver_.unmapView(pair_.screenBuffer);
        if (error != 0)
            logLine(2, "UnmapBuffer - Unable to connect to mirror driver. Pipe Unmap failed with error " +
                           std::to_string(result) + ". LastError = " + std::to_string(error));
    }
    pair_ = {};
    DetachMirrorDevice();
    mapped_ = false;
}

void MirrorFrame::Close() {
    if (mapped_) UnmapBuffer();
}

bool MirrorFrame::IsStopped() const {
    return mgr_.IsStopped();
}

void MirrorFrame::Stop() {
    mgr_.Stop();
}

LoopThread* MirrorFrame::GetThread() {
    return mgr_.GetThread();
}
