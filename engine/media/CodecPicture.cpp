/*
 * Converts between the screen's BGRX rows and an FFmpeg frame in one of four layouts: packed BGR24
 * or BGRA, copied byte by byte, and planar 4:2:0 YUV, computed with integer BT.601 matrices scaled
 * by 256. FromBgrx writes a rect into the frame, using an SSE2 path for row pairs where it can.
 * ToBgrx reads a rect back as BGRX, and FillBlack clears the whole frame. Aligned clips a rect
 * and, for 4:2:0, widens it to even edges; SavedArea relies on this when it packs a rect's plane
 * rows through planeAreas and later writes them back unchanged.
 */
#include "engine/media/CodecPicture.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "common/UException.h"

namespace codecpic {
namespace {

// BT.601 in 8-bit fixed point (x 256), the classic integer form: within one step
// of swscale's own conversion, and small enough that the luma loop vectorises.
struct Matrix {
    int yr, yg, yb, yOffset;
    int ur, ug, ub;
    int vr, vg, vb;
};
// White gives (220 x 255 + 128) >> 8 = 219, plus the offset 16: luma 235. Each chroma row sums to
// 0, so any grey gets chroma 128.
constexpr Matrix kLimited{66, 129, 25, 16, -38, -74, 112, 112, -94, -18};
// The luma row sums to 256, so white gives (65280 + 128) >> 8 = 255 with no offset; the chroma
// rows again sum to 0.
constexpr Matrix kFull{77, 150, 29, 0, -43, -85, 128, 128, -107, -21};

const Matrix& matrixOf(Layout l) { return l == Layout::Yuv420Full ? kFull : kLimited; }

bool isYuv(Layout l) { return l == Layout::Yuv420 || l == Layout::Yuv420Full; }

std::uint8_t clip8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// One pixel as blue | green << 8 | red << 16 (the fourth byte left in, masked by users).
std::uint32_t load(const std::uint8_t* p) {
    // memcpy reads an unaligned pixel, and the swap on big-endian hosts keeps blue in the low
    // byte, so the masks work on either byte order.
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

void store(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// No clamp is needed because the weights are positive and sum to at most 256, so the results stay
// within 235 for limited range and 255 for full range.
void lumaRow(const std::uint8_t* src, std::uint8_t* y, int width, const Matrix& m) {
    const std::uint32_t yr = static_cast<std::uint32_t>(m.yr), yg = static_cast<std::uint32_t>(m.yg),
                        yb = static_cast<std::uint32_t>(m.yb), off = static_cast<std::uint32_t>(m.yOffset);
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = load(src + static_cast<std::size_t>(x) * 4);
        const std::uint32_t v =
            (yb * (p & 0xFF) + yg * ((p >> 8) & 0xFF) + yr * ((p >> 16) & 0xFF) + 128) >> 8;
        y[x] = static_cast<std::uint8_t>(v + off);
    }
}

#if defined(__SSE2__)
// Four pixels' weighted sums from two registers of two 16-bit pixels each
// (madd gives b*cb + g*cg and r*cr + x*0 per pixel; the halves are added here).
__m128i weighted4(__m128i lo, __m128i hi, __m128i coefs) {
    // madd leaves each pixel as two 32-bit halves, b*cb + g*cg and r*cr. The shuffles gather the
    // first halves and the second halves of all four pixels, and the add gives the four sums in
    // pixel order. The float casts only move lanes.
    const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(lo, coefs));
    const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(hi, coefs));
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Two full rows of a 4:2:0 picture from two BGRX rows, 8 pixels at a time (x86-64
// always has SSE2); the same arithmetic as lumaRow and chromaBlocks. Returns how many
// pixels it did (a multiple of 8); the caller does the rest.
int rowPairSse2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                std::uint8_t* u, std::uint8_t* v, int width, const Matrix& m) {
    const __m128i zero = _mm_setzero_si128();
    // Coefficients are laid out blue, green, red, 0, matching a pixel's bytes once they are
    // widened to 16 bits. Rounding (128 for luma, 512 for chroma) and the shifts are the scalar
    // code's.
    const __m128i cy = _mm_setr_epi16(static_cast<short>(m.yb), static_cast<short>(m.yg), static_cast<short>(m.yr), 0,
                                      static_cast<short>(m.yb), static_cast<short>(m.yg), static_cast<short>(m.yr), 0);
    const __m128i cu = _mm_setr_epi16(static_cast<short>(m.ub), static_cast<short>(m.ug), static_cast<short>(m.ur), 0,
                                      static_cast<short>(m.ub), static_cast<short>(m.ug), static_cast<short>(m.ur), 0);
    const __m128i cv = _mm_setr_epi16(static_cast<short>(m.vb), static_cast<short>(m.vg), static_cast<short>(m.vr), 0,
                                      static_cast<short>(m.vb), static_cast<short>(m.vg), static_cast<short>(m.vr), 0);
    const __m128i yRound = _mm_set1_epi32(128), cRound = _mm_set1_epi32(512);
    const __m128i yOffset = _mm_set1_epi16(static_cast<short>(m.yOffset)), cOffset = _mm_set1_epi16(128);
    auto load16 = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    auto luma8 = [&](__m128i p0l, __m128i p0h, __m128i p1l, __m128i p1h) {
        const __m128i a = _mm_srai_epi32(_mm_add_epi32(weighted4(p0l, p0h, cy), yRound), 8);
        const __m128i b = _mm_srai_epi32(_mm_add_epi32(weighted4(p1l, p1h, cy), yRound), 8);
        // packs saturates the sums to 16 bits and adds_epi16 adds the offset, then packus narrows
        // the eight lumas to bytes; only the low eight bytes are stored.
        const __m128i w = _mm_adds_epi16(_mm_packs_epi32(a, b), yOffset);
        return _mm_packus_epi16(w, w);
    };
    // Sums of one 2 x 2 block in lanes 0..3 (blue, green, red, x).
    auto block = [](__m128i colPair) { return _mm_add_epi16(colPair, _mm_srli_si128(colPair, 8)); };
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        // Each 16-byte load holds four pixels. After widening, a0l holds pixels 0 and 1, a0h
        // pixels 2 and 3, a1l pixels 4 and 5, a1h pixels 6 and 7; the b registers hold the same
        // pixels of the second row. The test x + 8 <= width keeps all 32 bytes inside the row.
        const __m128i a0 = load16(s0 + 4 * x), a1 = load16(s0 + 4 * x + 16);
        const __m128i b0 = load16(s1 + 4 * x), b1 = load16(s1 + 4 * x + 16);
        const __m128i a0l = _mm_unpacklo_epi8(a0, zero), a0h = _mm_unpackhi_epi8(a0, zero);
        const __m128i a1l = _mm_unpacklo_epi8(a1, zero), a1h = _mm_unpackhi_epi8(a1, zero);
        const __m128i b0l = _mm_unpacklo_epi8(b0, zero), b0h = _mm_unpackhi_epi8(b0, zero);
        const __m128i b1l = _mm_unpacklo_epi8(b1, zero), b1h = _mm_unpackhi_epi8(b1, zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), luma8(a0l, a0h, a1l, a1h));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), luma8(b0l, b0h, b1l, b1h));

        // Adding the two rows gives the column sums of two pixels. block() folds these into one 2
        // x 2 sum of at most 1020, which fits in 16 bits, and unpacklo pairs blocks 0 and 1, then
        // blocks 2 and 3, for weighted4.
        const __m128i blocks01 = _mm_unpacklo_epi64(block(_mm_add_epi16(a0l, b0l)), block(_mm_add_epi16(a0h, b0h)));
        const __m128i blocks23 = _mm_unpacklo_epi64(block(_mm_add_epi16(a1l, b1l)), block(_mm_add_epi16(a1h, b1h)));
        // The shift by 10 divides by 256 for the matrix and by 4 for the mean, as the scalar
        // chroma does.
        const __m128i uu = _mm_srai_epi32(_mm_add_epi32(weighted4(blocks01, blocks23, cu), cRound), 10);
        const __m128i vv = _mm_srai_epi32(_mm_add_epi32(weighted4(blocks01, blocks23, cv), cRound), 10);
        const __m128i uv = _mm_adds_epi16(_mm_packs_epi32(uu, vv), cOffset);
        const __m128i bytes = _mm_packus_epi16(uv, uv);  // u0..u3 v0..v3
        const int uWord = _mm_cvtsi128_si32(bytes), vWord = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
        // Eight pixels give four chroma samples per plane, written at x / 2 from the even pixel
        // the caller's u and v point at.
        std::memcpy(u + x / 2, &uWord, 4);
        std::memcpy(v + x / 2, &vWord, 4);
    }
    return x;
}
#endif

// Rect r of a 4:2:0 picture from the BGRX pixels of r. Each chroma block takes the
// mean of its pixels inside r (a pixel counted twice where the block sticks out).
void yuvFromBgrx(const std::uint8_t* src, int stride, AVFrame* pic, const CaptureRect& r,
                 const Matrix& m) {
    const int right = r.left + r.width, bottom = r.top + r.height;
    // Right and bottom are exclusive. column() turns a picture column into a byte offset in src,
    // whose first pixel is r.left.
    auto column = [&](int x) { return static_cast<std::size_t>(x - r.left) * 4; };
    // ya and yb are the block's two luma rows, clipped to r. With r.top = 3 and bottom = 6, cy
    // runs from 1 to 2: for cy = 1 both rows clip to row 3, so that row is counted twice in the
    // mean, and for cy = 2 the rows are 4 and 5.
    for (int cy = r.top / 2; cy <= (bottom - 1) / 2; ++cy) {
        const int ya = std::max(2 * cy, r.top), yb = std::min(2 * cy + 1, bottom - 1);
        const std::uint8_t* row0 = src + static_cast<std::size_t>(ya - r.top) * stride;
        const std::uint8_t* row1 = src + static_cast<std::size_t>(yb - r.top) * stride;
        std::uint8_t* luma0 = pic->data[0] + static_cast<std::size_t>(ya) * pic->linesize[0] + r.left;
        std::uint8_t* luma1 = pic->data[0] + static_cast<std::size_t>(yb) * pic->linesize[0] + r.left;
        std::uint8_t* u = pic->data[1] + static_cast<std::size_t>(cy) * pic->linesize[1];
        std::uint8_t* v = pic->data[2] + static_cast<std::size_t>(cy) * pic->linesize[2];
        int done = 0;  // pixels of both rows already converted
#if defined(__SSE2__)
        // The SSE2 path needs two distinct rows and an even r.left, so each group of eight pixels
        // covers four whole chroma blocks; otherwise done stays 0 and the scalar loops convert the
        // whole rect.
        if (ya != yb && r.left % 2 == 0)
            done = rowPairSse2(row0, row1, luma0, luma1, u + r.left / 2, v + r.left / 2, r.width, m);
#endif
        lumaRow(row0 + static_cast<std::size_t>(done) * 4, luma0 + done, r.width - done, m);
        // On a single-row block, row1 is row0, so no second luma row is written.
        if (yb != ya) lumaRow(row1 + static_cast<std::size_t>(done) * 4, luma1 + done, r.width - done, m);
        // Chroma resumes at the first block the SSE2 path left. done is a multiple of 8 and r.left
        // is even, so (r.left + done) / 2 is exact. xa and xb clip to r like the rows, so an edge
        // block repeats its inside column.
        for (int cx = (r.left + done) / 2; cx <= (right - 1) / 2; ++cx) {
            const std::size_t xa = column(std::max(2 * cx, r.left));
            const std::size_t xb = column(std::min(2 * cx + 1, right - 1));
            const std::uint32_t a = load(row0 + xa), b = load(row0 + xb), c = load(row1 + xa),
                                d = load(row1 + xb);
            const int bs = static_cast<int>((a & 0xFF) + (b & 0xFF) + (c & 0xFF) + (d & 0xFF));
            const int gs = static_cast<int>(((a >> 8) & 0xFF) + ((b >> 8) & 0xFF) + ((c >> 8) & 0xFF) +
                                            ((d >> 8) & 0xFF));
            const int rs = static_cast<int>(((a >> 16) & 0xFF) + ((b >> 16) & 0xFF) +
                                            ((c >> 16) & 0xFF) + ((d >> 16) & 0xFF));
            // Sums of four pixels: x 256 for the matrix, x 4 for the mean.
            u[cx] = clip8(((m.ur * rs + m.ug * gs + m.ub * bs + 512) >> 10) + 128);
            v[cx] = clip8(((m.vr * rs + m.vg * gs + m.vb * bs + 512) >> 10) + 128);
        }
    }
}

int bytesPerPixel(Layout l) { return l == Layout::Bgr24 ? 3 : 4; }

}  // namespace

Layout LayoutOf(int f) {
    switch (f) {
    case AV_PIX_FMT_BGR24: return Layout::Bgr24;
    case AV_PIX_FMT_BGRA: return Layout::Bgra;
    case AV_PIX_FMT_YUV420P: return Layout::Yuv420;
    case AV_PIX_FMT_YUVJ420P: return Layout::Yuv420Full;
    default: throw UException("no drawing on pictures of pixel format " + std::to_string(f));
    }
}

// Clips r to the picture. For 4:2:0 it then rounds left and top down to even and right and bottom
// up to even, capped at the picture size. With r = {3, 5, 4, 2} on 100 x 100, the result is {2, 4,
// 6, 4}. A rect entirely outside gives the empty rect.
CaptureRect Aligned(Layout layout, const CaptureRect& r, int w, int h) {
    int left = std::max(r.left, 0), top = std::max(r.top, 0);
    // The sums are taken in long long so that a large width or height cannot overflow int.
    int right = static_cast<int>(std::min<long long>(static_cast<long long>(r.left) + r.width, w));
    int bottom = static_cast<int>(std::min<long long>(static_cast<long long>(r.top) + r.height, h));
    if (right <= left || bottom <= top) return {};
    if (isYuv(layout)) {
        left &= ~1;
        top &= ~1;
        right = std::min(w, (right + 1) & ~1);
        bottom = std::min(h, (bottom + 1) & ~1);
    }
    return {left, top, right - left, bottom - top};
}

// r must already lie inside the picture; it is not checked here. An empty rect writes nothing.
void FromBgrx(const std::uint8_t* src, int stride, AVFrame* pic, Layout layout, const CaptureRect& r) {
    if (r.width <= 0 || r.height <= 0) return;
    if (isYuv(layout)) {
        yuvFromBgrx(src, stride, pic, r, matrixOf(layout));
        return;
    }
    const int bpp = bytesPerPixel(layout);
    for (int i = 0; i < r.height; ++i) {
        const std::uint8_t* s = src + static_cast<std::size_t>(i) * stride;
        std::uint8_t* d = pic->data[0] + static_cast<std::size_t>(r.top + i) * pic->linesize[0] +
                          static_cast<std::size_t>(r.left) * bpp;
        if (layout == Layout::Bgra) {
            // Whole pixels at a time: this is the whole-screen path for HuffYUV.
            for (int x = 0; x < r.width; ++x)
                store(d + static_cast<std::size_t>(x) * 4, load(s + static_cast<std::size_t>(x) * 4) | 0xFF000000u);
        } else {
            // Bgr24 keeps the first three bytes of each source pixel and drops the fourth.
            for (int x = 0; x < r.width; ++x) std::memcpy(d + 3 * x, s + 4 * x, 3);
        }
    }
}

// Each 4:2:0 pixel takes its block's chroma sample (row y / 2, column x / 2) without
// interpolation, with the inverse factors in the same x 256 fixed point.
void ToBgrx(const AVFrame* pic, Layout layout, const CaptureRect& r, std::uint8_t* dst, int stride) {
    if (r.width <= 0 || r.height <= 0) return;
    for (int i = 0; i < r.height; ++i) {
        std::uint8_t* d = dst + static_cast<std::size_t>(i) * stride;
        const int y = r.top + i;
        if (isYuv(layout)) {
            const std::uint8_t* yp = pic->data[0] + static_cast<std::size_t>(y) * pic->linesize[0];
            const std::uint8_t* up = pic->data[1] + static_cast<std::size_t>(y / 2) * pic->linesize[1];
            const std::uint8_t* vp = pic->data[2] + static_cast<std::size_t>(y / 2) * pic->linesize[2];
            const bool full = layout == Layout::Yuv420Full;
            for (int k = 0; k < r.width; ++k) {
                const int x = r.left + k;
                const int Y = yp[x], D = up[x / 2] - 128, E = vp[x / 2] - 128;
                std::uint8_t* p = d + static_cast<std::size_t>(k) * 4;
                if (full) {
                    p[0] = clip8(Y + ((454 * D + 128) >> 8));
                    p[1] = clip8(Y + ((-88 * D - 183 * E + 128) >> 8));
                    p[2] = clip8(Y + ((359 * E + 128) >> 8));
                } else {
                    // Limited range stretches Y: Y = 235 with D = E = 0 gives (298 x 219 + 128) >>
                    // 8 = 255, and Y = 16 gives 0. Values past either end are clipped.
                    const int C = 298 * (Y - 16);
                    p[0] = clip8((C + 516 * D + 128) >> 8);
                    p[1] = clip8((C - 100 * D - 208 * E + 128) >> 8);
                    p[2] = clip8((C + 409 * E + 128) >> 8);
                }
                p[3] = 255;
            }
            continue;
        }
        const int bpp = bytesPerPixel(layout);
        const std::uint8_t* s = pic->data[0] + static_cast<std::size_t>(y) * pic->linesize[0] +
                                static_cast<std::size_t>(r.left) * bpp;
        for (int k = 0; k < r.width; ++k) {
            // Packed layouts copy blue, green and red. The fourth byte is set to 255 even for
            // Bgra, whatever alpha the picture holds.
            std::memcpy(d + 4 * k, s + bpp * k, 3);
            d[4 * k + 3] = 255;
        }
    }
}

void FillBlack(AVFrame* pic, Layout layout) {
    const int w = pic->width, h = pic->height;
    if (isYuv(layout)) {
        // Chroma is 128 over (w + 1) / 2 by (h + 1) / 2 samples, so an odd size still covers the
        // last sample.
        const std::uint8_t black = layout == Layout::Yuv420Full ? 0 : 16;
        for (int y = 0; y < h; ++y)
            std::memset(pic->data[0] + static_cast<std::size_t>(y) * pic->linesize[0], black, static_cast<std::size_t>(w));
        for (int p = 1; p <= 2; ++p)
            for (int y = 0; y < (h + 1) / 2; ++y)
                std::memset(pic->data[p] + static_cast<std::size_t>(y) * pic->linesize[p], 128,
                            static_cast<std::size_t>((w + 1) / 2));
        return;
    }
    const int bpp = bytesPerPixel(layout);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* d = pic->data[0] + static_cast<std::size_t>(y) * pic->linesize[0];
        std::memset(d, 0, static_cast<std::size_t>(w) * bpp);
        if (layout == Layout::Bgra)
            for (int x = 0; x < w; ++x) d[4 * x + 3] = 255;
    }
}

namespace {

// The planes of an aligned area: plane, first byte column, bytes a row, rows, first row.
struct PlaneArea {
    int plane, column, bytes, rows, top;
};

// For 4:2:0 the chroma area is derived from the luma rect and is exact only when r is Aligned: {2,
// 4, 6, 4} gives chroma column 1, 3 bytes wide, 2 rows from row 2.
int planeAreas(Layout layout, const CaptureRect& r, PlaneArea out[3]) {
    if (!isYuv(layout)) {
        const int bpp = bytesPerPixel(layout);
        out[0] = {0, r.left * bpp, r.width * bpp, r.height, r.top};
        return 1;
    }
    out[0] = {0, r.left, r.width, r.height, r.top};
    const PlaneArea c{1, r.left / 2, (r.width + 1) / 2, (r.height + 1) / 2, r.top / 2};
    out[1] = c;
    out[2] = c;
    out[2].plane = 2;
    return 3;
}

}  // namespace

void SavedArea::Save(const AVFrame* pic, Layout layout, const CaptureRect& r) {
    // area_ is cleared first, so a rejected rect leaves nothing for Restore. Unlike FromBgrx, the
    // rect is checked against the picture here.
    area_ = {};
    if (r.width <= 0 || r.height <= 0 || r.left < 0 || r.top < 0 || r.left + r.width > pic->width ||
        r.top + r.height > pic->height)
        return;
    PlaneArea planes[3];
    const int n = planeAreas(layout, r, planes);
    std::size_t need = 0;
    for (int i = 0; i < n; ++i) need += static_cast<std::size_t>(planes[i].bytes) * planes[i].rows;
    // bytes_ only grows, so repeated saves reuse it. Rows are packed end to end in planeAreas
    // order, the same order Restore reads them.
    if (bytes_.size() < need) bytes_.resize(need);
    std::uint8_t* out = bytes_.data();
    for (int i = 0; i < n; ++i) {
        const PlaneArea& a = planes[i];
        for (int row = 0; row < a.rows; ++row, out += a.bytes)
            std::memcpy(out, pic->data[a.plane] + static_cast<std::size_t>(a.top + row) * pic->linesize[a.plane] + a.column,
                        static_cast<std::size_t>(a.bytes));
    }
    layout_ = layout;
    format_ = pic->format;
    area_ = r;
}

void SavedArea::Restore(AVFrame* pic) const {
    const CaptureRect& r = area_;
    // Negative corners need no check, since Save only keeps rects that start at or after 0. The
    // format test refuses a picture of another format.
    if (r.width <= 0 || r.height <= 0 || pic->format != format_ || r.left + r.width > pic->width ||
        r.top + r.height > pic->height)
        return;
    PlaneArea planes[3];
    const int n = planeAreas(layout_, r, planes);
    const std::uint8_t* in = bytes_.data();
    for (int i = 0; i < n; ++i) {
        const PlaneArea& a = planes[i];
        for (int row = 0; row < a.rows; ++row, in += a.bytes)
            std::memcpy(pic->data[a.plane] + static_cast<std::size_t>(a.top + row) * pic->linesize[a.plane] + a.column, in,
                        static_cast<std::size_t>(a.bytes));
    }
}

}  // namespace codecpic
