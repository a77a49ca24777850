// The composer reads the source picture only where it lies: a screen copied through
// shared memory ends exactly where its segment ends, and a page that nobody mapped
// may follow. Zooming in towards the bottom right corner scales regions that end on
// the picture's last byte; the scaler's fast readers take a few pixels past a row's
// end, which there killed the engine in the middle of a recording.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "engine/capture/FrameSlots.h"
#include "engine/media/FrameComposer.h"

namespace {

constexpr int kScreenW = 320, kScreenH = 64;  // 81920 bytes: whole pages, as 1280x800 and 1920x1080 are

// Picture memory whose last byte is followed by a page that may not be read.
class GuardedPicture {
public:
    explicit GuardedPicture(std::size_t bytes) : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        const std::size_t pages = (bytes + page_ - 1) / page_;
        size_ = (pages + 1) * page_;
        void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<std::uint8_t*>(m);
        guard_ = base_ + pages * page_;
        if (::mprotect(guard_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        pixels_ = guard_ - bytes;
    }
    ~GuardedPicture() { ::munmap(base_, size_); }
    GuardedPicture(const GuardedPicture&) = delete;
    GuardedPicture& operator=(const GuardedPicture&) = delete;
    std::uint8_t* pixels() const { return pixels_; }

private:
    std::size_t page_;
    std::size_t size_ = 0;
    std::uint8_t* base_ = nullptr;
    std::uint8_t* guard_ = nullptr;
    std::uint8_t* pixels_ = nullptr;
};

// A screen pattern that makes every pixel's place show in a scaled picture.
void paintPattern(std::uint8_t* p, int w, int h) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = p + (static_cast<std::size_t>(y) * w + x) * 4;
            px[0] = static_cast<std::uint8_t>(x * 7);
            px[1] = static_cast<std::uint8_t>(y * 13);
            px[2] = static_cast<std::uint8_t>((x + y) * 3);
            px[3] = 0;
        }
}

// Slots over memory the caller owns, with one whole picture published.
std::shared_ptr<FrameSlots> publishedSlots(std::uint8_t* memory) {
    auto slots = std::make_shared<FrameSlots>(kScreenW, kScreenH,
                                              std::array<std::uint8_t*, FrameSlots::kCount>{memory, memory, memory},
                                              nullptr);
    slots->beginWrite();
    slots->publish(FrameSlots::nowMicros(), {0, 0, kScreenW, kScreenH});
    return slots;
}

struct Frame {
    explicit Frame(AVPixelFormat format, int w, int h) : f(av_frame_alloc()) {
        f->format = format;
        f->width = w;
        f->height = h;
        if (av_frame_get_buffer(f, 32) < 0) throw std::runtime_error("no frame buffer");
    }
    ~Frame() { av_frame_free(&f); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    AVFrame* f;
};

// The composed picture's bytes, plane by plane, row by row (no line padding).
std::vector<std::uint8_t> bytesOf(const AVFrame* f, int bytesPerPixel, bool yuv) {
    std::vector<std::uint8_t> out;
    const int planes = yuv ? 3 : 1;
    for (int p = 0; p < planes; ++p) {
        const int w = p == 0 ? f->width * bytesPerPixel : (f->width + 1) / 2;
        const int h = p == 0 ? f->height : (f->height + 1) / 2;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = f->data[p] + static_cast<std::size_t>(y) * f->linesize[p];
            out.insert(out.end(), row, row + w);
        }
    }
    return out;
}

struct Format {
    AVPixelFormat format;
    const char* name;
    int bytesPerPixel;
    bool yuv;
};

TEST(FrameComposerSource, ScalesRegionsEndingOnThePicturesLastByteWithoutReadingPastIt) {
    const std::size_t bytes = static_cast<std::size_t>(kScreenW) * kScreenH * 4;
    GuardedPicture guarded(bytes);
    paintPattern(guarded.pixels(), kScreenW, kScreenH);
    // The same picture with room after it: what the guarded one must look like.
    std::vector<std::uint8_t> roomy(bytes + 4096);
    std::memcpy(roomy.data(), guarded.pixels(), bytes);

    const Format formats[] = {
        {AV_PIX_FMT_BGR24, "bgr24", 3, false},     // Screen Video
        {AV_PIX_FMT_RGB32, "rgb32", 4, false},     // HuffYUV
        {AV_PIX_FMT_YUV420P, "yuv420p", 1, true},  // Sorenson H.263
        {AV_PIX_FMT_YUVJ420P, "yuvj420p", 1, true},
    };
    RecordingSettings settings;
    for (const bool lowQuality : {false, true}) {
        settings.lowQualityScaling = lowQuality;
        for (const Format& fmt : formats) {
            FrameComposer onGuard, onRoom;
            onGuard.attachSource(publishedSlots(guarded.pixels()), kScreenW, kScreenH);
            onRoom.attachSource(publishedSlots(roomy.data()), kScreenW, kScreenH);
            Frame a(fmt.format, 160, 120), b(fmt.format, 160, 120);
            onGuard.begin(a.f, fmt.format, 160, 120);
            onRoom.begin(b.f, fmt.format, 160, 120);
            onGuard.takePicture();
            onRoom.takePicture();
            // A zoom on its way in towards the bottom right corner: every width, the
            // region's right and bottom edges on the picture's.
            for (int width = kScreenW; width >= kScreenW - 70; --width) {
                const int height = std::max(8, kScreenH * width / kScreenW);
                const CaptureRect region{kScreenW - width, kScreenH - height, width, height};
                onGuard.compose(region, settings, false);
                onRoom.compose(region, settings, false);
                ASSERT_EQ(bytesOf(a.f, fmt.bytesPerPixel, fmt.yuv), bytesOf(b.f, fmt.bytesPerPixel, fmt.yuv))
                    << fmt.name << (lowQuality ? " fast" : "") << ": region " << region.left << "," << region.top
                    << " " << width << "x" << height;
            }
            onGuard.end();
            onRoom.end();
        }
    }
}

}  // namespace
