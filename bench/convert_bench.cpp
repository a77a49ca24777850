// The encoder's conversion of one captured picture into the codec's pixel format, for
// every profile's format at 1280x720 and 1920x1080, the region at its own size and
// shrunk to 640x480: the way the encoder does it (one pass: our own loop for
// unscaled 4:2:0 and RGB32, swscale otherwise; scaled RGB32 through BGR24 and a
// loop, swscale's RGB32 output being slow) against two swscale passes through
// BGR24 (scale into BGR24, then BGR24 into the codec's format). Both run in turns in
// one process, so a busy machine slows both alike; prints the median milliseconds a
// picture and new / two-pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "engine/media/CodecPicture.h"

namespace {

// Enough pictures for a steady median, few enough to finish in seconds.
constexpr int kRounds = 40;

AVFrame* picture(AVPixelFormat f, int w, int h) {
    AVFrame* p = av_frame_alloc();
    p->format = f;
    p->width = w;
    p->height = h;
    if (av_frame_get_buffer(p, 0) < 0) std::abort();
    return p;
}

SwsContext* scaler(int sw, int sh, AVPixelFormat from, int dw, int dh, AVPixelFormat to, bool full) {
    SwsContext* s = sws_getContext(sw, sh, from, dw, dh, to == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUV420P : to,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (full) {
        const int* c = sws_getCoefficients(SWS_CS_DEFAULT);
        sws_setColorspaceDetails(s, c, 1, c, 1, 0, 1 << 16, 1 << 16);
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    struct Format {
        const char* name;
        AVPixelFormat format;
    };
    const Format formats[] = {{"bgr24 (Screen Video)", AV_PIX_FMT_BGR24},
                              {"yuv420p (Sorenson)", AV_PIX_FMT_YUV420P},
                              {"rgb32 (HuffYUV)", AV_PIX_FMT_RGB32},
                              {"yuvj420p (MJPEG)", AV_PIX_FMT_YUVJ420P}};
    std::printf("%-10s %-8s %-22s %10s %10s %7s\n", "screen", "output", "format", "new ms", "2-pass ms", "ratio");
    for (auto [sw, sh] : {std::pair{1280, 720}, {1920, 1080}}) {
        std::vector<std::uint8_t> screen(static_cast<std::size_t>(sw) * sh * 4);
        for (std::size_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<std::uint8_t>((i * 7 + i / 4099) & 0xFF);
        for (bool shrink : {false, true}) {
            const int ow = shrink ? 640 : sw, oh = shrink ? 480 : sh;
            for (const Format& f : formats) {
                const bool full = f.format == AV_PIX_FMT_YUVJ420P;
                const codecpic::Layout layout = codecpic::LayoutOf(f.format);
                AVFrame* out = picture(f.format, ow, oh);
                AVFrame* bgr = picture(AV_PIX_FMT_BGR24, ow, oh);
                SwsContext* one = scaler(sw, sh, AV_PIX_FMT_BGR0, ow, oh, f.format, full);
                SwsContext* first = scaler(sw, sh, AV_PIX_FMT_BGR0, ow, oh, AV_PIX_FMT_BGR24, false);
                SwsContext* second = f.format == AV_PIX_FMT_BGR24
                                         ? nullptr
                                         : scaler(ow, oh, AV_PIX_FMT_BGR24, ow, oh, f.format, full);
                const std::uint8_t* src[4] = {screen.data(), nullptr, nullptr, nullptr};
                const int srcStride[4] = {sw * 4, 0, 0, 0};
                const bool ownLoop = !shrink && (layout != codecpic::Layout::Bgr24);
                std::vector<double> fresh, twoPass;
                for (int i = 0; i < kRounds; ++i) {
                    auto t0 = std::chrono::steady_clock::now();
                    if (ownLoop) {
                        codecpic::FromBgrx(screen.data(), sw * 4, out, layout, {0, 0, ow, oh});
                    } else if (layout == codecpic::Layout::Bgra) {
                        // As the encoder does: scaled into BGR24, the alpha added by a loop.
                        sws_scale(first, src, srcStride, 0, sh, bgr->data, bgr->linesize);
                        for (int y = 0; y < oh; ++y) {
                            const std::uint8_t* in = bgr->data[0] + static_cast<std::size_t>(y) * bgr->linesize[0];
                            std::uint8_t* o = out->data[0] + static_cast<std::size_t>(y) * out->linesize[0];
                            for (int x = 0; x < ow; ++x, in += 3, o += 4) {
                                o[0] = in[0];
                                o[1] = in[1];
                                o[2] = in[2];
                                o[3] = 255;
                            }
                        }
                    } else {
                        sws_scale(one, src, srcStride, 0, sh, out->data, out->linesize);
                    }
                    auto t1 = std::chrono::steady_clock::now();
                    sws_scale(first, src, srcStride, 0, sh, bgr->data, bgr->linesize);
                    if (second) sws_scale(second, bgr->data, bgr->linesize, 0, oh, out->data, out->linesize);
                    auto t2 = std::chrono::steady_clock::now();
                    fresh.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                    twoPass.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
                }
                const double a = median(fresh), b = median(twoPass);
                char screenSize[16], outSize[16];
                std::snprintf(screenSize, sizeof screenSize, "%dx%d", sw, sh);
                std::snprintf(outSize, sizeof outSize, "%dx%d", ow, oh);
                std::printf("%-10s %-8s %-22s %10.2f %10.2f %7.2f\n", screenSize, outSize, f.name, a, b, a / b);
                sws_freeContext(one);
                sws_freeContext(first);
                sws_freeContext(second);
                av_frame_free(&out);
                av_frame_free(&bgr);
            }
        }
    }
    return 0;
}
