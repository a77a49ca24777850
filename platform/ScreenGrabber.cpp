#include "platform/ScreenGrabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <vector>

#include "platform/NoCapturePainter.h"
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
    // The recorder's bars are painted over in every picture.
    std::unique_ptr<NoCapturePainter> painter;

    // One picture the server copies into. The segment record must keep its
    // address: the image points at it (obdata).
    struct Picture {
        XImage* image = nullptr;
        bool shm = false;
        XShmSegmentInfo shmInfo{};
        std::vector<std::uint8_t> plainBuffer;  // the pixels when MIT-SHM is not used
    };
    std::vector<std::unique_ptr<Picture>> pictures;

    // False once the connection is lost; it is closed then, on this thread.
    bool usable() { return conn.usable(); }

    void releaseImages() {
        for (auto& p : pictures) release(*p);
        pictures.clear();
    }

    void release(Picture& p) {
        if (!p.image) return;
        if (p.shm) {
            // A dead server dropped its attachment with itself.
            if (usable()) {
                XShmDetach(display(), &p.shmInfo);
                XSync(display(), False);
                usable();
            }
            p.image->data = nullptr;  // shared memory, not Xlib's to free
            XDestroyImage(p.image);
            shmdt(p.shmInfo.shmaddr);
        } else {
            p.image->data = nullptr;  // owned by plainBuffer
            XDestroyImage(p.image);
            p.plainBuffer.clear();
            p.plainBuffer.shrink_to_fit();
        }
        p.image = nullptr;
        p.shm = false;
        p.shmInfo = {};
    }

    // The frame buffer layout every source gives: 32 bits a pixel, blue in the
    // lowest byte, no row padding.
    static bool isBgrx(const XImage* img, int width) {
        return img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
               img->bytes_per_line == width * 4 && img->red_mask == 0xff0000 &&
               img->green_mask == 0xff00 && img->blue_mask == 0xff;
    }

    bool trySharedImage(Picture& p, int width, int height) {
        XShmSegmentInfo& shmInfo = p.shmInfo;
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
        p.image = img;
        p.shm = true;
        return true;
    }

    void createPlainImage(Picture& p, int width, int height) {
        p.plainBuffer.assign(static_cast<std::size_t>(width) * height * 4, 0);
        XImage* img = XCreateImage(display(), visual, static_cast<unsigned>(depth), ZPixmap, 0,
                                   reinterpret_cast<char*>(p.plainBuffer.data()),
                                   static_cast<unsigned>(width), static_cast<unsigned>(height),
                                   32, width * 4);
        if (!img) throw DisplayError("cannot create the screen image");
        if (!isBgrx(img, width)) {
            img->data = nullptr;
            XDestroyImage(img);
            throw DisplayError("the screen's pixel format is not 32-bit BGRX (depth " +
                               std::to_string(depth) + ")");
        }
        p.image = img;
        p.shm = false;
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
    impl_->painter = std::make_unique<NoCapturePainter>(impl_->display(), impl_->root);
    if (!impl_->usable()) throw DisplayError(kConnectionLostText);
}

ScreenGrabber::~ScreenGrabber() {
    if (impl_->painter) {
        // A lost connection was closed: nothing to undo on the server.
        if (!impl_->usable()) impl_->painter->abandon();
        impl_->painter.reset();
    }
    impl_->releaseImages();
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

void ScreenGrabber::open(const DisplayRect& rect, int images) {
    if (rect.width <= 0 || rect.height <= 0 || rect.width > 32767 || rect.height > 32767)
        throw DisplayError("invalid screen rectangle " + std::to_string(rect.width) + "x" +
                           std::to_string(rect.height));
    if (images < 1 || images > kMaxImages)
        throw DisplayError("invalid number of screen images " + std::to_string(images));
    impl_->releaseImages();
    if (!impl_->usable()) throw DisplayError(kConnectionLostText);
    rect_ = rect;
    try {
        for (int i = 0; i < images; ++i) {
            auto p = std::make_unique<Impl::Picture>();
            // All or none shared: a mixed set would behave differently per picture.
            const bool wantShm = impl_->shmAvailable && (i == 0 || impl_->pictures[0]->shm);
            if (!(wantShm && impl_->trySharedImage(*p, rect.width, rect.height)))
                impl_->createPlainImage(*p, rect.width, rect.height);
            impl_->pictures.push_back(std::move(p));
        }
    } catch (...) {
        impl_->releaseImages();
        throw;
    }
    // An attach on a broken connection looks like a success: check.
    if (!impl_->usable()) {
        impl_->releaseImages();
        throw DisplayError(kConnectionLostText);
    }
}

void ScreenGrabber::close() {
    impl_->releaseImages();
}

int ScreenGrabber::images() const {
    return static_cast<int>(impl_->pictures.size());
}

bool ScreenGrabber::grab(int index) {
    Impl& m = *impl_;
    lastError_ = 0;
    if (index < 0 || index >= images() || !m.usable()) return false;
    Impl::Picture& p = *m.pictures[static_cast<std::size_t>(index)];
    XErrorTrap trap(m.display());
    bool ok = false;
    if (p.shm) {
        // A round trip: an error has arrived by the time it returns.
        ok = XShmGetImage(m.display(), m.root, p.image, rect_.x, rect_.y, AllPlanes) &&
             !trap.errorSeen();
    } else {
        ok = XGetSubImage(m.display(), m.root, rect_.x, rect_.y, static_cast<unsigned>(rect_.width),
                          static_cast<unsigned>(rect_.height), AllPlanes, ZPixmap, p.image, 0,
                          0) != nullptr &&
             !trap.errorSeen();
    }
    if (!m.usable()) {
        // The server is gone: the buffer keeps the last picture until close().
        return false;
    }
    lastError_ = ok ? 0 : trap.errorCode();
    if (ok && m.painter) {
        m.painter->paint(reinterpret_cast<std::uint8_t*>(p.image->data), p.image->bytes_per_line, rect_);
        if (!m.usable()) return false;
    }
    return ok;
}

int ScreenGrabber::noCaptureWindows() const {
    return impl_->painter ? impl_->painter->markedWindows() : 0;
}

bool ScreenGrabber::leavesOutMarkedWindows() const {
    return impl_->painter && impl_->painter->active();
}

std::uint8_t* ScreenGrabber::data(int index) const {
    if (index < 0 || index >= images()) return nullptr;
    return reinterpret_cast<std::uint8_t*>(impl_->pictures[static_cast<std::size_t>(index)]->image->data);
}

bool ScreenGrabber::usesSharedMemory() const {
    return !impl_->pictures.empty() && impl_->pictures[0]->shm;
}

}  // namespace platform
