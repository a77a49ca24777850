#include "platform/DamageMirror.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/Event.h"
#include "platform/Folders.h"
#include "platform/NoCapturePainter.h"
#include "platform/ScreenGrabber.h"
#include "platform/WorkerThread.h"
#include "platform/XConnection.h"
#include "platform/XErrorTrap.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Until told otherwise, copy at most 30 times a second: twice per frame at the
// highest rate the encoder takes (15), so a frame never waits for a copy by more
// than half its period, while a screen that never rests costs 30 partial copies
// a second at most.
constexpr int kDefaultCopyIntervalMs = 33;

// Every band is one round trip to the server. Past this many bands in one pass
// (text scrolling, a busy desktop) a single copy of their bounding rows is
// cheaper than the round trips.
constexpr std::size_t kMaxBandsPerPass = 16;

// Words of the change buffer: the counter, then 13 words a record.
constexpr std::size_t kRecordWords = mirror::kRecordBytes / 4;
constexpr std::size_t kChangeWords = mirror::kChangeBufferBytes / 4;
static_assert(mirror::kRecordBytes % 4 == 0 && mirror::kChangeBufferBytes % 4 == 0);

// A short-lived connection for a question; a server gone meanwhile only makes
// the answer empty.
std::unique_ptr<XConnection> openDisplay(const std::string& name) {
    auto c = std::make_unique<XConnection>(name);
    if (!c->get()) return nullptr;
    return c;
}

// The extensions the mirror lives on; names the first one missing.
bool hasMirrorExtensions(Display* d, std::string* why) {
    int ev = 0, err = 0;
    if (!XDamageQueryExtension(d, &ev, &err)) {
        if (why) *why = "the X server has no DAMAGE extension";
        return false;
    }
    if (!XFixesQueryExtension(d, &ev, &err)) {
        if (why) *why = "the X server has no XFIXES extension";
        return false;
    }
    if (!XShmQueryExtension(d)) {
        if (why) *why = "the X server has no MIT-SHM extension";
        return false;
    }
    return true;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct Rect {
    int x0, y0, x1, y1;  // right and bottom exclusive
};

}  // namespace

bool isRemoteDisplayName(const std::string& displayName) {
    const auto colon = displayName.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = displayName.substr(0, colon);
    // "host::0" is DECnet; the host is what comes before.
    if (!host.empty() && host.back() == ':') host.pop_back();
    // A Unix socket path (launchd style) or "unix:" is this machine.
    if (host.empty() || host == "unix" || host.front() == '/') return false;
    return true;
}

// ---------------------------------------------------------------------------
// Section: the screen copy (shared with the X server) and the change buffer.
// Shared by the pump and every mapping, so memory stays valid for as long as
// anyone holds an address, whatever order detach and unmap come in.

struct DamageMirror::Section {
    int width = 0;
    int height = 0;
    std::uint8_t* screen = nullptr;
    std::unique_ptr<std::uint32_t[]> change;
    Event changed{"DamageMirrorChanged"};
    std::atomic<std::uint32_t> pointerEvents{0};
    bool pointerTracked = false;
    // The X server went away: the copy keeps its last picture for good.
    std::atomic<bool> lost{false};
    // Held while a copy pass writes pixels and records, so a reader that holds it
    // sees the screen copy between passes, never in the middle of one.
    std::mutex pixels;

    Section() : change(std::make_unique<std::uint32_t[]>(kChangeWords)) {}
    ~Section() {
        if (screen) ::shmdt(screen);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    std::uint32_t* record(std::uint32_t index) { return change.get() + 1 + index * kRecordWords; }
    std::atomic_ref<std::uint32_t> counter() { return std::atomic_ref<std::uint32_t>(change[0]); }
};

// ---------------------------------------------------------------------------
// Pump: the attached mirror. Its own X connection, the damage object on the root
// window and a thread that sleeps in poll() until the server reports damage.

class DamageMirror::Pump {
public:
    // Attaches; kChangeOk or the failure, with errno set.
    static int create(const std::string& displayName, const MirrorMode& mode, int intervalMs,
                      std::unique_ptr<Pump>& out);
    ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    const MirrorMode& mode() const { return mode_; }
    const std::shared_ptr<Section>& section() const { return section_; }
    void setInterval(int ms) { intervalMs_.store(ms); }
    std::uint64_t passes() const { return passes_.load(); }
    int lastError() const { return lastError_.load(); }

private:
    Pump() = default;
    int setUp(const std::string& displayName, const MirrorMode& mode);
    void run();
    // Fetches the damage gathered so far, copies its rows and records them.
    void copyPass();
    // Copies the damaged rows and records them; true when any arrived.
    bool copyDamage(std::vector<Rect>& damaged);
    bool copyRows(int y0, int y1);
    void addRecord(const Rect& r);
    void publish();
    void tearDown();
    // Asks for pointer moves (XInput 2 raw motion) and pointer shape changes
    // (XFixes); without them readers keep polling the pointer.
    void trackPointer();
    // After a break: closes the connection (on the pump's thread, the one Xlib
    // still lets in), says so to readers and wakes them.
    void markLost();

    std::unique_ptr<XConnection> conn_;
    MirrorMode mode_;
    std::shared_ptr<Section> section_;
    Display* display_ = nullptr;
    Window root_ = 0;
    XImage* image_ = nullptr;
    XShmSegmentInfo shmInfo_{};
    bool shmAttached_ = false;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    // The recorder's bars are painted over in the copy (and recorded as changed).
    std::unique_ptr<NoCapturePainter> painter_;
    int damageEventBase_ = 0;
    int fixesEventBase_ = -1;
    int inputOpcode_ = -1;
    std::uint32_t next_ = 0;  // the next record to write; published by publish()

    std::atomic<int> intervalMs_{kDefaultCopyIntervalMs};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<int> lastError_{0};
    Event stop_{"DamageMirrorStop"};
    // Joined without a limit: the pump ends within one poll once stop_ is set.
    std::unique_ptr<WorkerThread> thread_;
};

int DamageMirror::Pump::create(const std::string& displayName, const MirrorMode& mode,
                               int intervalMs, std::unique_ptr<Pump>& out) {
    std::unique_ptr<Pump> p(new Pump());
    p->intervalMs_.store(intervalMs);
    const int status = p->setUp(displayName, mode);
    if (status != mirror::kChangeOk) {
        const int saved = errno;
        p->tearDown();
        errno = saved;
        return status;
    }
    Pump* raw = p.get();
    p->thread_ = std::make_unique<WorkerThread>("Damage Mirror", [raw] { raw->run(); });
    out = std::move(p);
    return mirror::kChangeOk;
}

int DamageMirror::Pump::setUp(const std::string& displayName, const MirrorMode& mode) {
    mode_ = mode;
    conn_ = std::make_unique<XConnection>(displayName);
    display_ = conn_->get();
    if (!display_) {
        errno = ECONNREFUSED;
        return mirror::kChangeFailed;
    }
    if (!hasMirrorExtensions(display_, nullptr)) {
        errno = ENODEV;
        return mirror::kChangeFailed;
    }
    int major = 1, minor = 1;
    XDamageQueryVersion(display_, &major, &minor);
    major = 2, minor = 0;
    XFixesQueryVersion(display_, &major, &minor);
    int damageError = 0;
    XDamageQueryExtension(display_, &damageEventBase_, &damageError);

    const int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    if (DisplayWidth(display_, screen) < mode.width || DisplayHeight(display_, screen) < mode.height) {
        errno = ERANGE;
        return mirror::kChangeBadMode;
    }

    section_ = std::make_shared<Section>();
    section_->width = mode.width;
    section_->height = mode.height;

    XImage* img = XShmCreateImage(display_, DefaultVisual(display_, screen),
                                  static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap,
                                  nullptr, &shmInfo_, static_cast<unsigned>(mode.width),
                                  static_cast<unsigned>(mode.height));
    if (!img) {
        errno = ENOMEM;
        return mirror::kChangeFailed;
    }
    image_ = img;
    // The layout every frame source gives: 32 bits, blue lowest, no row padding.
    if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst ||
        img->bytes_per_line != mode.width * 4 || img->red_mask != 0xff0000 ||
        img->green_mask != 0xff00 || img->blue_mask != 0xff) {
        errno = ENOTSUP;
        return mirror::kChangeBadMode;
    }
    const std::size_t bytes = static_cast<std::size_t>(img->bytes_per_line) * mode.height;
    // 0600: only this user's processes (and the X server it runs) may attach.
    shmInfo_.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmInfo_.shmid < 0) return mirror::kChangeFailed;
    void* addr = ::shmat(shmInfo_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        const int saved = errno;
        ::shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
        errno = saved;
        return mirror::kChangeFailed;
    }
    section_->screen = static_cast<std::uint8_t*>(addr);
    shmInfo_.shmaddr = img->data = static_cast<char*>(addr);
    shmInfo_.readOnly = False;
    {
        XErrorTrap trap(display_);
        shmAttached_ = XShmAttach(display_, &shmInfo_) && !trap.failed();
    }
    // Gone with the last detach, even if this process dies without cleaning up.
    ::shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
    if (conn_->lost()) {
        // An attach on a broken connection looks like a success.
        errno = EIO;
        return mirror::kChangeFailed;
    }
    if (!shmAttached_) {
        // The server cannot reach our memory: a remote or sandboxed server.
        errno = EACCES;
        return mirror::kChangeFailed;
    }

    trackPointer();

    // The pump's loop reads the events (damage among them) and hands the painter its own.
    painter_ = std::make_unique<NoCapturePainter>(display_, root_, false);
    XErrorTrap trap(display_);
    damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(display_, nullptr, 0);
    // Whatever was damaged before now is in the full copy below.
    XDamageSubtract(display_, damage_, None, None);
    const bool copied = XShmGetImage(display_, root_, image_, 0, 0, AllPlanes) && !trap.failed() &&
                        !conn_->lost();
    if (!copied) {
        errno = EIO;
        return mirror::kChangeFailed;
    }
    if (painter_) painter_->paint(section_->screen, image_->bytes_per_line, {0, 0, mode.width, mode.height});
    // Attaching paints the whole desktop into the mirror: one record says so.
    addRecord({0, 0, mode.width, mode.height});
    publish();
    return mirror::kChangeOk;
}

void DamageMirror::Pump::trackPointer() {
    int fixesError = 0, event = 0, error = 0;
    if (!XFixesQueryExtension(display_, &fixesEventBase_, &fixesError)) return;
    if (!XQueryExtension(display_, "XInputExtension", &inputOpcode_, &event, &error)) return;
    int major = 2, minor = 0;
    if (XIQueryVersion(display_, &major, &minor) != Success) return;
    XErrorTrap trap(display_);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, root_, &mask, 1);
    XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
    section_->pointerTracked = !trap.failed();
}

DamageMirror::Pump::~Pump() {
    if (thread_) {
        stop_.set();
        thread_->tryJoin(-1);
    }
    tearDown();
}

void DamageMirror::Pump::tearDown() {
    // A server that went away took the damage object and the attachment with it.
    if (conn_ && conn_->usable()) {
        XErrorTrap trap(display_);
        painter_.reset();
        if (region_) XFixesDestroyRegion(display_, region_);
        if (damage_) XDamageDestroy(display_, damage_);
        if (shmAttached_) XShmDetach(display_, &shmInfo_);
        XSync(display_, False);
    }
    if (painter_) painter_->abandon();
    painter_.reset();
    if (image_) {
        image_->data = nullptr;  // the section's memory, not Xlib's
        XDestroyImage(image_);
        image_ = nullptr;
    }
    // Closed on this thread also when the break showed up in the requests above.
    conn_.reset();
    display_ = nullptr;
}

void DamageMirror::Pump::markLost() {
    if (painter_) painter_->abandon();
    conn_->close();
    display_ = nullptr;
    lastError_.store(-1);
    if (section_) {
        section_->lost.store(true);
        section_->changed.set();
    }
}

void DamageMirror::Pump::run() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    bool pending = false;
    Clock::time_point nextCopy = Clock::now();
    for (;;) {
        bool copied = false;
        {
            XErrorTrap trap(display_);
            // Events Xlib has already read leave the socket quiet: take them first.
            bool pointer = false;
            while (XPending(display_)) {
                XEvent ev;
                XNextEvent(display_, &ev);
                if (ev.type == damageEventBase_ + XDamageNotify)
                    pending = true;
                else if (ev.type == fixesEventBase_ + XFixesCursorNotify ||
                         (ev.type == GenericEvent && ev.xcookie.extension == inputOpcode_))
                    pointer = true;
                else if (painter_ && painter_->noteEvent(ev))
                    pending = true;  // the bars may have moved: paint them over again
            }
            // Under a left-out bar the server reports no damage: what lies beneath
            // is read again at every pass while such a bar is shown.
            if (painter_ && painter_->markedWindows() > 0) pending = true;
            if (pointer) {
                section_->pointerEvents.fetch_add(1, std::memory_order_release);
                section_->changed.set();
            }
            if (pending && Clock::now() >= nextCopy && !conn_->lost()) {
                copyPass();
                pending = false;
                nextCopy = Clock::now() + std::chrono::milliseconds(intervalMs_.load());
                copied = true;
            }
        }
        if (conn_->lost()) break;
        // The copy's round trips may have queued events the socket no longer shows.
        if (copied) continue;
        int timeout = -1;  // nothing pending: sleep until the server speaks
        if (pending) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextCopy - Clock::now());
            timeout = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        fds[0].revents = fds[1].revents = 0;
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // The server went away; a round trip lets Xlib see it too.
            XSync(display_, False);
            break;
        }
    }
    // Left by a stop or a break; a break also ends what the pump had to offer.
    if (conn_->lost() || fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) markLost();
}

void DamageMirror::Pump::copyPass() {
    const int w = mode_.width, h = mode_.height;
    std::lock_guard pixelsLock(section_->pixels);
    if (painter_) painter_->flushScreen();
    // Takes the damage gathered since the last pass and starts a new gathering;
    // the next damage sends a new notification.
    XDamageSubtract(display_, damage_, None, region_);
    int count = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(display_, region_, &count, &bounds);
    std::vector<Rect> damaged;
    damaged.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        Rect r{rects[i].x, rects[i].y, rects[i].x + rects[i].width, rects[i].y + rects[i].height};
        r.x0 = std::max(r.x0, 0), r.y0 = std::max(r.y0, 0);
        r.x1 = std::min(r.x1, w), r.y1 = std::min(r.y1, h);
        if (r.x0 < r.x1 && r.y0 < r.y1) damaged.push_back(r);
    }
    if (rects) XFree(rects);
    passes_.fetch_add(1);
    bool any = false;
    if (!damaged.empty()) any = copyDamage(damaged);
    if (painter_) {
        std::vector<DisplayRect> painted;
        painter_->paint(section_->screen, image_->bytes_per_line, {0, 0, w, h}, &painted);
        for (const DisplayRect& r : painted) {
            addRecord({r.x, r.y, r.x + r.width, r.y + r.height});
            any = true;
        }
    }
    if (any) publish();
}

bool DamageMirror::Pump::copyDamage(std::vector<Rect>& damaged) {

    // Whole rows are copied (one shared-memory image can only take full-width
    // rows in place), so overlapping row ranges make one band.
    std::sort(damaged.begin(), damaged.end(), [](const Rect& a, const Rect& b) { return a.y0 < b.y0; });
    std::vector<Rect> bands;
    for (const Rect& r : damaged) {
        if (!bands.empty() && r.y0 <= bands.back().y1) {
            Rect& b = bands.back();
            b.x0 = std::min(b.x0, r.x0), b.x1 = std::max(b.x1, r.x1), b.y1 = std::max(b.y1, r.y1);
        } else {
            bands.push_back(r);
        }
    }
    if (bands.size() > kMaxBandsPerPass) {
        Rect all = bands.front();
        for (const Rect& b : bands)
            all.x0 = std::min(all.x0, b.x0), all.x1 = std::max(all.x1, b.x1),
            all.y1 = std::max(all.y1, b.y1);
        bands.assign(1, all);
    }
    bool any = false;
    for (const Rect& b : bands) {
        // A record only for pixels that really arrived: a reader never sees
        // a change before its pixels.
        if (copyRows(b.y0, b.y1)) {
            addRecord(b);
            any = true;
        }
    }
    return any;
}

bool DamageMirror::Pump::copyRows(int y0, int y1) {
    XErrorTrap trap(display_);
    // Borrow the full-screen image for the band: the server writes at the image's
    // offset in the segment, rows packed at the full stride.
    char* const data = image_->data;
    const int height = image_->height;
    image_->data = data + static_cast<std::size_t>(y0) * image_->bytes_per_line;
    image_->height = y1 - y0;
    const bool ok = XShmGetImage(display_, root_, image_, 0, y0, AllPlanes) && !trap.errorSeen();
    image_->data = data;
    image_->height = height;
    // The screen shrank under the mirror, for instance: the copy keeps the old rows.
    lastError_.store(ok ? 0 : (trap.errorCode() ? trap.errorCode() : -1));
    return ok;
}

void DamageMirror::Pump::addRecord(const Rect& r) {
    std::uint32_t* rec = section_->record(next_);
    rec[0] = mirror::kTypeBlit;
    rec[1] = static_cast<std::uint32_t>(r.x0);
    rec[2] = static_cast<std::uint32_t>(r.y0);
    rec[3] = static_cast<std::uint32_t>(r.x1);
    rec[4] = static_cast<std::uint32_t>(r.y1);
    next_ = (next_ + 1) % mirror::kRingRecords;
}

void DamageMirror::Pump::publish() {
    // Release: a reader that sees the counter sees the records and pixels before it.
    section_->counter().store(next_, std::memory_order_release);
    section_->changed.set();
}

// ---------------------------------------------------------------------------

DamageMirror& DamageMirror::instance() {
    static DamageMirror device;
    return device;
}

DamageMirror::DamageMirror(std::string displayName)
    : displayName_(std::move(displayName)), copyIntervalMs_(kDefaultCopyIntervalMs) {}

DamageMirror::~DamageMirror() {
    std::lock_guard lock(mutex_);
    pump_.reset();
}

std::string DamageMirror::removedMarkerPath() {
    const auto config = specialFolderPath(csidl::APPDATA);
    return (config ? *config : std::string("/nonexistent")) + "/lumora/mirror-driver.removed";
}

bool DamageMirror::setInstalled(bool installed) {
    const std::string path = removedMarkerPath();
    if (installed) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string parent = folder.substr(0, folder.rfind('/'));
    ::mkdir(parent.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool DamageMirror::installed(std::string* why) const {
    if (fileExists(removedMarkerPath())) {
        if (why) *why = "removed by the user (" + removedMarkerPath() + ")";
        return false;
    }
    const auto d = openDisplay(displayName_);
    if (!d) {
        if (why) *why = "cannot open the X display";
        return false;
    }
    const bool has = hasMirrorExtensions(d->get(), why);
    if (!d->usable()) {
        if (why) *why = kConnectionLostText;
        return false;
    }
    return has;
}

bool DamageMirror::remoteSession() const {
    if (!displayName_.empty()) return isRemoteDisplayName(displayName_);
    const char* env = std::getenv("DISPLAY");
    return env && isRemoteDisplayName(env);
}

std::vector<DisplayDevice> DamageMirror::devices() const {
    std::vector<DisplayDevice> out;
    const auto d = openDisplay(displayName_);
    if (!d) return out;
    Display* dpy = d->get();
    int ev = 0, err = 0;
    if (XRRQueryExtension(dpy, &ev, &err)) {
        Window root = DefaultRootWindow(dpy);
        if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
            for (int i = 0; i < res->noutput; ++i) {
                XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i]);
                if (!info) continue;
                if (info->connection == RR_Connected)
                    out.push_back({std::string(info->name, static_cast<std::size_t>(info->nameLen)),
                                   "X display output", info->crtc != 0, false});
                XRRFreeOutputInfo(info);
            }
            XRRFreeScreenResources(res);
        }
    }
    if (out.empty()) out.push_back({"X screen", "X display", true, false});
    const bool mirrorable = !fileExists(removedMarkerPath()) && hasMirrorExtensions(dpy, nullptr);
    // A server gone meanwhile has no devices at all.
    if (!d->usable()) return {};
    if (mirrorable) out.push_back({mirror::kDeviceName, mirror::kDeviceString, attached(), true});
    return out;
}

bool DamageMirror::primaryMode(MirrorMode& out) const {
    try {
        ScreenGrabber grabber(displayName_, false);
        const DisplayRect r = grabber.primaryRect();
        const auto d = openDisplay(displayName_);
        if (!d) return false;
        out = {};
        out.x = r.x, out.y = r.y, out.width = r.width, out.height = r.height;
        out.bitsPerPixel = DefaultDepth(d->get(), DefaultScreen(d->get()));
        out.fields = mirror::kFieldPosition | mirror::kFieldBitsPerPel | mirror::kFieldWidth |
                     mirror::kFieldHeight;
        return true;
    } catch (const DisplayError&) {
        return false;
    }
}

int DamageMirror::writeSetting(const std::string& name, std::uint32_t value) {
    if (name != mirror::kSettingAttach && name != mirror::kSettingForcedBpp) return EINVAL;
    std::lock_guard lock(mutex_);
    settings_[name] = value;
    return 0;
}

std::uint32_t DamageMirror::setting(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = settings_.find(name);
    return it == settings_.end() ? 0 : it->second;
}

bool DamageMirror::validMode(const MirrorMode& m) const {
    const unsigned need = mirror::kFieldBitsPerPel | mirror::kFieldWidth | mirror::kFieldHeight;
    if ((m.fields & need) != need) return false;
    // The copy is BGRX; the mirror mirrors the primary display, which starts at (0, 0).
    if (m.bitsPerPixel != 32 || m.width <= 0 || m.height <= 0) return false;
    if (m.width > 32767 || m.height > 32767) return false;
    if ((m.fields & mirror::kFieldPosition) && (m.x != 0 || m.y != 0)) return false;
    return true;
}

int DamageMirror::changeSettings(const std::string& deviceName, const MirrorMode* mode,
                                 unsigned flags) {
    if (deviceName != mirror::kDeviceName) {
        errno = ENODEV;
        return mirror::kChangeBadParam;
    }
    std::lock_guard lock(mutex_);
    if (flags & mirror::kUpdateSettings) {
        if (!mode || (flags & ~mirror::kUpdateSettings)) {
            errno = EINVAL;
            return mirror::kChangeBadParam;
        }
        if (!validMode(*mode)) {
            errno = EINVAL;
            return mirror::kChangeBadMode;
        }
        storedMode_ = *mode;
        haveStoredMode_ = true;
        return mirror::kChangeOk;
    }
    if (flags != 0) {
        errno = EINVAL;
        return mirror::kChangeBadParam;
    }
    const auto it = settings_.find(mirror::kSettingAttach);
    if (it == settings_.end() || it->second != 1) {
        detachLocked();
        return mirror::kChangeOk;
    }
    const MirrorMode* m = mode ? mode : (haveStoredMode_ ? &storedMode_ : nullptr);
    if (!m || !validMode(*m)) {
        errno = EINVAL;
        return mirror::kChangeBadMode;
    }
    return attachLocked(*m);
}

int DamageMirror::attachLocked(const MirrorMode& mode) {
    // A pump that lost its server copies nothing any more: it is replaced.
    if (pump_ && pump_->mode().width == mode.width && pump_->mode().height == mode.height &&
        !pump_->section()->lost.load())
        return mirror::kChangeOk;
    detachLocked();
    if (fileExists(removedMarkerPath())) {
        errno = ENODEV;
        return mirror::kChangeFailed;
    }
    return Pump::create(displayName_, mode, copyIntervalMs_, pump_);
}

void DamageMirror::detachLocked() {
    pump_.reset();
}

int DamageMirror::createContext(const std::string& deviceName) {
    if (deviceName != mirror::kDeviceName) {
        errno = ENODEV;
        return 0;
    }
    std::lock_guard lock(mutex_);
    if (!pump_) {
        errno = ENXIO;
        return 0;
    }
    const int id = nextContext_++;
    contexts_.insert(id);
    return id;
}

bool DamageMirror::deleteContext(int context) {
    std::lock_guard lock(mutex_);
    if (contexts_.erase(context) == 0) {
        errno = EBADF;
        return false;
    }
    return true;
}

int DamageMirror::escape(int context, int code, std::size_t inSize, const void* in,
                         std::size_t outSize, void* out) {
    std::lock_guard lock(mutex_);
    if (!contexts_.count(context)) {
        errno = EBADF;
        return -1;
    }
    switch (code) {
    case mirror::kEscapeQuery:
        if (!pump_) errno = ENXIO;
        return pump_ ? 1 : 0;
    case mirror::kEscapeMap: {
        if (!out || outSize != sizeof(MirrorBufferPair)) {
            errno = EINVAL;
            return -1;
        }
        if (!pump_) {
            errno = ENXIO;
            return 0;
        }
        const auto& s = pump_->section();
        MirrorBufferPair pair{s->change.get(), s->screen};
        views_.emplace(pair.changeBuffer, s);
        views_.emplace(pair.screenBuffer, s);
        std::memcpy(out, &pair, sizeof pair);
        return 1;
    }
    case mirror::kEscapeUnmap: {
        if (!in || inSize != sizeof(MirrorBufferPair)) {
            errno = EINVAL;
            return -1;
        }
        MirrorBufferPair pair;
        std::memcpy(&pair, in, sizeof pair);
        auto c = views_.find(pair.changeBuffer);
        auto s = views_.find(pair.screenBuffer);
        if (c == views_.end() || s == views_.end() || c->second != s->second) {
            errno = EINVAL;
            return 0;
        }
        views_.erase(c);
        views_.erase(s);
        return 1;
    }
    default:
        errno = EINVAL;
        return -1;
    }
}

bool DamageMirror::unmapView(const void* address) {
    std::lock_guard lock(mutex_);
    auto it = views_.find(address);
    if (it == views_.end()) {
        errno = EINVAL;
        return false;
    }
    views_.erase(it);
    return true;
}

std::shared_ptr<const void> DamageMirror::retainView(const void* address) {
    std::lock_guard lock(mutex_);
    auto it = views_.find(address);
    if (it == views_.end()) return {};
    return std::shared_ptr<const void>(it->second, address);
}

std::shared_ptr<Event> DamageMirror::changeEvent(const void* address) {
    std::lock_guard lock(mutex_);
    auto it = views_.find(address);
    if (it == views_.end()) return {};
    return std::shared_ptr<Event>(it->second, &it->second->changed);
}

std::shared_ptr<std::mutex> DamageMirror::pixelLock(const void* address) {
    std::lock_guard lock(mutex_);
    auto it = views_.find(address);
    if (it == views_.end()) return {};
    return std::shared_ptr<std::mutex>(it->second, &it->second->pixels);
}

std::shared_ptr<const std::atomic<bool>> DamageMirror::connectionLost(const void* address) {
    std::lock_guard lock(mutex_);
    auto it = views_.find(address);
    if (it == views_.end()) return {};
    return std::shared_ptr<const std::atomic<bool>>(it->second, &it->second->lost);
}

std::shared_ptr<const std::atomic<std::uint32_t>> DamageMirror::pointerActivity(const void* address) {
    std::lock_guard lock(mutex_);
    auto it = views_.find(address);
    if (it == views_.end() || !it->second->pointerTracked) return {};
    return std::shared_ptr<const std::atomic<std::uint32_t>>(it->second, &it->second->pointerEvents);
}

bool DamageMirror::attached() const {
    std::lock_guard lock(mutex_);
    return pump_ != nullptr;
}

std::size_t DamageMirror::mappedViews() const {
    std::lock_guard lock(mutex_);
    return views_.size();
}

std::uint64_t DamageMirror::copyPasses() const {
    std::lock_guard lock(mutex_);
    return pump_ ? pump_->passes() : 0;
}

int DamageMirror::lastCopyError() const {
    std::lock_guard lock(mutex_);
    return pump_ ? pump_->lastError() : 0;
}

void DamageMirror::setCopyIntervalMs(int ms) {
    std::lock_guard lock(mutex_);
    copyIntervalMs_ = std::max(ms, 1);
    if (pump_) pump_->setInterval(copyIntervalMs_);
}

}  // namespace platform
