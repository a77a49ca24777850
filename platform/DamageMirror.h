#pragma once
// The damage mirror: a mirroring display device for the recorder's mirror frame
// source. It presents what a mirror display driver offers (a device string in the
// display-device list, device settings, attach and detach through a display
// settings change, a device context and its escapes, a screen copy and a ring of
// change records) and keeps both current from the X DAMAGE extension, copying
// the damaged rows with MIT-SHM on a thread of its own.
//
// "Installed" means the X server has DAMAGE, XFixes and MIT-SHM and the user has
// not removed the mirror: the installer drops a marker file
// ($XDG_CONFIG_HOME/lumora/mirror-driver.removed) to remove it and deletes the
// marker to put it back (setInstalled).
//
// Free of X headers: engine code includes it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

class Event;

namespace mirror {
// The strings a mirror device is recognised by.
constexpr const char* kDeviceString = "DemoForge Mirage Driver";
constexpr const char* kDeviceName = "DamageMirror";

// Escapes on a device context of the mirror device.
constexpr int kEscapeMap = 1030;    // out: BufferPair; maps both buffers
constexpr int kEscapeUnmap = 1031;  // in: the BufferPair the map gave
constexpr int kEscapeQuery = 1050;  // 1 while the mirror is active on the context

// Change buffer: a 32-bit counter (index of the next record to be written), then
// a ring of records of 52 bytes: type, left, top, right, bottom (32-bit, right and
// bottom exclusive), then 32 bytes nobody reads.
constexpr int kRingRecords = 20000;
constexpr std::size_t kRecordBytes = 52;
constexpr std::size_t kCounterBytes = 4;
constexpr std::size_t kChangeBufferBytes = kCounterBytes + kRecordBytes * kRingRecords;
// The type this mirror writes: pixels were copied into the rectangle.
constexpr std::uint32_t kTypeBlit = 12;

// Device settings the recorder writes before an attach and a detach.
constexpr const char* kSettingAttach = "Attach.ToDesktop";
constexpr const char* kSettingForcedBpp = "Screen.ForcedBpp";

// Fields of a display mode.
constexpr unsigned kFieldPosition = 0x00000020;
constexpr unsigned kFieldBitsPerPel = 0x00040000;
constexpr unsigned kFieldWidth = 0x00080000;
constexpr unsigned kFieldHeight = 0x00100000;

// Results of a display settings change.
constexpr int kChangeOk = 0;
constexpr int kChangeFailed = -1;
constexpr int kChangeBadMode = -2;
constexpr int kChangeBadParam = -5;
// Flag of a display settings change: store the mode in the device settings only.
constexpr unsigned kUpdateSettings = 0x00000001;
}  // namespace mirror

// One entry of the display-device list.
struct DisplayDevice {
    std::string deviceName;    // what the display calls take
    std::string deviceString;  // description
    bool attachedToDesktop = false;
    bool mirroringDriver = false;
};

// A display mode for a settings change.
struct MirrorMode {
    int x = 0, y = 0;
    int width = 0, height = 0;
    int bitsPerPixel = 0;
    unsigned fields = 0;  // mirror::kField*
};

// What the map escape gives back and the unmap escape takes.
struct MirrorBufferPair {
    void* changeBuffer = nullptr;
    void* screenBuffer = nullptr;
};

// True when the display name points at another machine (a host before the colon,
// as with X forwarded over the network): shared memory cannot work there.
bool isRemoteDisplayName(const std::string& displayName);

class DamageMirror {
public:
    // The process's device, on $DISPLAY.
    static DamageMirror& instance();

    // displayName empty: $DISPLAY.
    explicit DamageMirror(std::string displayName = {});
    virtual ~DamageMirror();
    DamageMirror(const DamageMirror&) = delete;
    DamageMirror& operator=(const DamageMirror&) = delete;

    // --- installation ---
    // The marker whose presence means the user removed the mirror.
    static std::string removedMarkerPath();
    // For the installer: deletes (true) or creates (false) the marker. False when
    // the file system refused.
    static bool setInstalled(bool installed);
    // DAMAGE, XFixes and MIT-SHM on the server and no removal marker. When false,
    // why (if given) says which is missing.
    bool installed(std::string* why = nullptr) const;

    // --- what the mirror frame source calls; virtual so tests can inject faults ---
    virtual bool remoteSession() const;
    // The X outputs in use, then the mirror device when installed. Empty when the
    // display cannot be opened.
    virtual std::vector<DisplayDevice> devices() const;
    // The display holding (0, 0): its rectangle and bits per pixel (the screen
    // depth, 24 on most desktops). False when there is none.
    virtual bool primaryMode(MirrorMode& out) const;
    // A device setting; 0 or an errno value.
    virtual int writeSetting(const std::string& name, std::uint32_t value);
    // mode with kUpdateSettings: remembered for the device, nothing else. Flags 0:
    // applied: with "Attach.ToDesktop" 1 the mirror attaches (mode, or the one
    // remembered, must be 32 bits at (0, 0)); with 0 it detaches. Returns
    // mirror::kChange*.
    virtual int changeSettings(const std::string& deviceName, const MirrorMode* mode,
                               unsigned flags);
    // A device context of the attached mirror; 0 (errno set) when the name is not
    // the mirror's or the mirror is not attached.
    virtual int createContext(const std::string& deviceName);
    // False (errno EBADF) for a context that does not exist.
    virtual bool deleteContext(int context);
    // Above 0 on success; 0 when the mirror refuses (errno set); -1 for an unknown
    // context, escape or buffer size (errno set).
    virtual int escape(int context, int code, std::size_t inSize, const void* in,
                       std::size_t outSize, void* out);
    // Drops one mapping of a buffer in this process; false (errno EINVAL) when
    // the address is not a mapped buffer.
    virtual bool unmapView(const void* address);
    // Keeps the memory of a mapped buffer alive for as long as the result is held,
    // even after unmap and detach. Null when the address is not mapped.
    virtual std::shared_ptr<const void> retainView(const void* address);
    // Set each time the mirror publishes new change records, for a reader that
    // would rather sleep until then than look at the counter. Null when the
    // address is not a mapped buffer.
    virtual std::shared_ptr<Event> changeEvent(const void* address);
    // Counts pointer moves and shape changes seen by the mirror (the change
    // event is set with them), so a reader can leave a still pointer alone.
    // Null when the address is not mapped or the server cannot report them.
    virtual std::shared_ptr<const std::atomic<std::uint32_t>> pointerActivity(const void* address);
    // Held by the mirror while it writes a copy pass (pixels and records): a
    // reader holding it copies a screen that is not being written. Null when
    // the address is not mapped.
    virtual std::shared_ptr<std::mutex> pixelLock(const void* address);
    // Set for good when the X server the mirror copies from has gone away: no
    // record will come any more. Null when the address is not mapped.
    virtual std::shared_ptr<const std::atomic<bool>> connectionLost(const void* address);

    // --- state, for tests and diagnostics ---
    bool attached() const;
    std::uint32_t setting(const std::string& name) const;
    std::size_t mappedViews() const;
    // Copy passes done since the attach.
    std::uint64_t copyPasses() const;
    // X error code of the last failed copy (0: none).
    int lastCopyError() const;

    // Shortest time between two copy passes: damage arriving in between is
    // gathered by the server and copied in one pass.
    void setCopyIntervalMs(int ms);

private:
    struct Section;
    class Pump;

    int attachLocked(const MirrorMode& mode);
    void detachLocked();
    bool validMode(const MirrorMode& mode) const;

    std::string displayName_;
    mutable std::mutex mutex_;
    std::map<std::string, std::uint32_t> settings_;
    MirrorMode storedMode_;
    bool haveStoredMode_ = false;
    std::unique_ptr<Pump> pump_;
    std::set<int> contexts_;
    int nextContext_ = 1;
    std::multimap<const void*, std::shared_ptr<Section>> views_;
    int copyIntervalMs_;
};

}  // namespace platform
