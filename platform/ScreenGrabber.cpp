#include "platform/ScreenGrabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <vector>

#include "platform/XConnection.h"
#include "platform/XErrorTrap.h"

namespace platform {

struct ScreenGrabber::Impl {
    explicit Impl(const std::string& displayName) : conn(displayName) {}

    XConnection conn;
    // Null once the connection was found lost and closed; requests go through usable() first.
    Display* display() const { return conn.get(); }
    Window root = 0;
    Visual* visual = nullptr;
    int depth = 0;
    bool shmAvailable = false;
    bool randr = false;

    XImage* image = nullptr;
    bool shm = false;
    XShmSegmentInfo shmInfo{};
    std::vector<std::uint8_t> plainBuffer;  // the buffer when MIT-SHM is not used

    // False once the connection is lost; it is closed then, on this thread.
    bool usable() { return conn.usable(); }

    void releaseImage() {
        if (!image) return;
        if (shm) {
            // A dead server dropped its attachment with itself.
            if (usable()) {
                XShmDetach(display(), &shmInfo);
                XSync(display(), False);
                usable();
            }
            image->data = nullptr;  // shared memory, not Xlib's to free
            XDestroyImage(image);
            shmdt(shmInfo.shmaddr);
        } else {
            image->data = nullptr;  // owned by plainBuffer
            XDestroyImage(image);
            plainBuffer.clear();
            plainBuffer.shrink_to_fit();
        }
        image = nullptr;
        shm = false;
        shmInfo = {};
    }

    // The frame buffer layout every source gives: 32 bits a pixel, blue in the
    // lowest byte, no row padding.
    static bool isBgrx(const XImage* img, int width) {
        return img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
               img->bytes_per_line == width * 4 && img->red_mask == 0xff0000 &&
               img->green_mask == 0xff00 && img->blue_mask == 0xff;
    }

    bool trySharedImage(int width, int height) {
        // The image keeps a pointer to the segment record (obdata), so the record
        // must be the member, never a local.
        shmInfo = {};
        shmInfo.shmid = -1;
        XImage* img = XShmCreateImage(display(), visual, static_cast<unsigned>(depth), ZPixmap,
                                      nullptr, &shmInfo, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height));
        if (!img) return false;
        if (!isBgrx(img, width)) {
            XDestroyImage(img);
            throw DisplayError("the screen's pixel format is not 32-bit BGRX (depth " +
                               std::to_string(depth) + ")");
        }
        const std::size_t bytes = static_cast<std::size_t>(img->bytes_per_line) * height;
        // 0600: only this user's processes (and the X server it runs) may attach.
        shmInfo.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shmInfo.shmid < 0) {
            XDestroyImage(img);
            shmInfo = {};
            return false;
        }
        void* addr = shmat(shmInfo.shmid, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(shmInfo.shmid, IPC_RMID, nullptr);
            XDestroyImage(img);
            shmInfo = {};
            return false;
        }
        shmInfo.shmaddr = img->data = static_cast<char*>(addr);
        shmInfo.readOnly = False;
        bool attached = false;
        {
            XErrorTrap trap(display());
            attached = XShmAttach(display(), &shmInfo) && !trap.failed();
        }
        // Marked for removal at once: the segment goes away with the last detach,
        // even if this process dies without cleaning up.
        shmctl(shmInfo.shmid, IPC_RMID, nullptr);
        if (!attached) {
            img->data = nullptr;
            XDestroyImage(img);
            shmdt(addr);
            shmInfo = {};
            return false;
        }
        image = img;
        shm = true;
        return true;
    }

    void createPlainImage(int width, int height) {
        plainBuffer.assign(static_cast<std::size_t>(width) * height * 4, 0);
        XImage* img = XCreateImage(display(), visual, static_cast<unsigned>(depth), ZPixmap, 0,
                                   reinterpret_cast<char*>(plainBuffer.data()),
                                   static_cast<unsigned>(width), static_cast<unsigned>(height),
                                   32, width * 4);
        if (!img) throw DisplayError("cannot create the screen image");
        if (!isBgrx(img, width)) {
            img->data = nullptr;
            XDestroyImage(img);
            throw DisplayError("the screen's pixel format is not 32-bit BGRX (depth " +
                               std::to_string(depth) + ")");
        }
        image = img;
        shm = false;
    }
};

ScreenGrabber::ScreenGrabber(const std::string& displayName, bool allowSharedMemory)
    : impl_(std::make_unique<Impl>(displayName)) {
    if (!impl_->display())
        throw DisplayError("cannot open display \"" + impl_->conn.name() + "\"");
    const int screen = DefaultScreen(impl_->display());
    impl_->root = RootWindow(impl_->display(), screen);
    impl_->visual = DefaultVisual(impl_->display(), screen);
    impl_->depth = DefaultDepth(impl_->display(), screen);
    impl_->shmAvailable = allowSharedMemory && XShmQueryExtension(impl_->display());
    // Asked once while the connection is sound: libXrandr's first query on a
    // broken one leaves its per-display record behind.
    int eventBase = 0, errorBase = 0;
    impl_->randr = XRRQueryExtension(impl_->display(), &eventBase, &errorBase);
    if (!impl_->usable()) throw DisplayError(kConnectionLostText);
}

ScreenGrabber::~ScreenGrabber() {
    impl_->releaseImage();
    // The connection closes with impl_.
}

bool ScreenGrabber::lost() const {
    return impl_->conn.lost();
}

DisplayRect ScreenGrabber::primaryRect() {
    if (!impl_->usable()) throw DisplayError(kConnectionLostText);
    Display* d = impl_->display();
    bool anyActive = false;
    if (impl_->randr) {
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, impl_->root);
        if (res) {
            DisplayRect found;
            bool have = false;
            for (int i = 0; i < res->ncrtc && !have; ++i) {
                XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[i]);
                if (!crtc) continue;
                if (crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
                    anyActive = true;
                    const int w = static_cast<int>(crtc->width);
                    const int h = static_cast<int>(crtc->height);
                    // Right and bottom edges are exclusive.
                    if (crtc->x <= 0 && 0 < crtc->x + w && crtc->y <= 0 && 0 < crtc->y + h) {
                        found = {crtc->x, crtc->y, w, h};
                        have = true;
                    }
                }
                XRRFreeCrtcInfo(crtc);
            }
            XRRFreeScreenResources(res);
            if (have) return found;
        }
    }
    // A break makes every answer above empty: say so rather than guess.
    if (!impl_->usable()) throw DisplayError(kConnectionLostText);
    if (anyActive) throw DisplayError("no display contains the point (0, 0)");
    // No RandR, or a server that reports no CRTCs: the root window is the display.
    XWindowAttributes attrs{};
    XGetWindowAttributes(d, impl_->root, &attrs);
    if (!impl_->usable()) throw DisplayError(kConnectionLostText);
    if (attrs.width <= 0 || attrs.height <= 0) throw DisplayError("the screen has no size");
    return {0, 0, attrs.width, attrs.height};
}

void ScreenGrabber::open(const DisplayRect& rect) {
    if (rect.width <= 0 || rect.height <= 0 || rect.width > 32767 || rect.height > 32767)
        throw DisplayError("invalid screen rectangle " + std::to_string(rect.width) + "x" +
                           std::to_string(rect.height));
    impl_->releaseImage();
    if (!impl_->usable()) throw DisplayError(kConnectionLostText);
    rect_ = rect;
    if (!(impl_->shmAvailable && impl_->trySharedImage(rect.width, rect.height)))
        impl_->createPlainImage(rect.width, rect.height);
    // An attach on a broken connection looks like a success: check.
    if (!impl_->usable()) {
        impl_->releaseImage();
        throw DisplayError(kConnectionLostText);
    }
}

void ScreenGrabber::close() {
    impl_->releaseImage();
}

bool ScreenGrabber::grab() {
    Impl& m = *impl_;
    lastError_ = 0;
    if (!m.image || !m.usable()) return false;
    XErrorTrap trap(m.display());
    bool ok = false;
    if (m.shm) {
        // A round trip: an error has arrived by the time it returns.
        ok = XShmGetImage(m.display(), m.root, m.image, rect_.x, rect_.y, AllPlanes) &&
             !trap.errorSeen();
    } else {
        ok = XGetSubImage(m.display(), m.root, rect_.x, rect_.y, static_cast<unsigned>(rect_.width),
                          static_cast<unsigned>(rect_.height), AllPlanes, ZPixmap, m.image, 0,
                          0) != nullptr &&
             !trap.errorSeen();
    }
    if (!m.usable()) {
        // The server is gone: the buffer keeps the last picture until close().
        return false;
    }
    lastError_ = ok ? 0 : trap.errorCode();
    return ok;
}

std::uint8_t* ScreenGrabber::data() const {
    return impl_->image ? reinterpret_cast<std::uint8_t*>(impl_->image->data) : nullptr;
}

bool ScreenGrabber::usesSharedMemory() const {
    return impl_->shm;
}

}  // namespace platform
