// The two-pass box-filter scaler: its integer arithmetic against a plain
// reference, the opaque-alpha rounding the pointer drawing relies on, copies
// of unchanged directions and cancellation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/capture/C2PassScale.h"
#include "engine/capture/CBoxFilter.h"

namespace {

using Scaler = C2PassScale<CBoxFilter>;

// Output sample u of n from s source samples: every source sample whose distance
// from u / f, times the shrink factor, is at most half a sample, with weight f
// (1 when enlarging), normalised, as 16-bit fixed point truncated from 65535.
std::vector<std::pair<int, int>> referenceWeights(unsigned n, unsigned s, unsigned u) {
    // The factor f is output samples per source sample; g caps it at 1 so enlarging uses a
    // unit-width box. c maps output sample u back into source coordinates. For example, n=8, s=16,
    // u=3 gives f=0.5, c=6, and hits at i=5,6,7.
    const double f = static_cast<double>(n) / s;
    const double g = f < 1 ? f : 1.0;
    const double c = u / f;
    std::vector<std::pair<int, double>> hit;
    double total = 0;
    for (unsigned i = 0; i < s; ++i)
        if (std::fabs(g * (c - i)) <= 0.5) {
            hit.emplace_back(static_cast<int>(i), g);
            total += g;
        }
    std::vector<std::pair<int, int>> out;
    // Truncation means the weights can sum to less than 65535. Three hits give 21845 each, a sum
    // of 65535, while two hits give 32767 each, a sum of 65534.
    for (auto [i, w] : hit) out.emplace_back(i, static_cast<int>(w / total * 65535.0));
    return out;
}

// Scales the rows into mid first, then the columns of mid into out, using the same fixed-point
// sums as the scaler. The results must match it byte for byte, not just approximately.
std::vector<std::uint8_t> referenceScale(const std::vector<std::uint8_t>& src, int ch, unsigned sw,
                                         unsigned sh, unsigned dw, unsigned dh) {
    std::vector<std::uint8_t> mid(static_cast<std::size_t>(dw) * sh * ch);
    for (unsigned y = 0; y < sh; ++y)
        for (unsigned x = 0; x < dw; ++x)
            for (int k = 0; k < ch; ++k) {
                std::uint32_t sum = 0;
                // An unchanged width shifts the sample up by 16 so that taking the top 16 bits
                // gives it back exactly.
                if (dw == sw) {
                    sum = static_cast<std::uint32_t>(src[(y * sw + x) * ch + k]) << 16;
                } else {
                    for (auto [i, w] : referenceWeights(dw, sw, x))
                        sum += static_cast<std::uint32_t>(w) * src[(y * sw + i) * ch + k];
                }
                // The clamp keeps a sum over 255 from wrapping when the top bits are stored as a
                // byte.
                mid[(y * dw + x) * ch + k] = static_cast<std::uint8_t>(std::min(255u, sum >> 16));
            }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * ch);
    for (unsigned y = 0; y < dh; ++y)
        for (unsigned x = 0; x < dw; ++x)
            for (int k = 0; k < ch; ++k) {
                std::uint32_t sum = 0;
                if (dh == sh) {
                    sum = static_cast<std::uint32_t>(mid[(y * dw + x) * ch + k]) << 16;
                } else {
                    for (auto [i, w] : referenceWeights(dh, sh, y))
                        sum += static_cast<std::uint32_t>(w) * mid[(i * dw + x) * ch + k];
                }
                out[(y * dw + x) * ch + k] = static_cast<std::uint8_t>(std::min(255u, sum >> 16));
            }
    return out;
}

// The seed is fixed, so a failing case repeats with the same pixels.
std::vector<std::uint8_t> randomImage(std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(bytes);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

}  // namespace

// Each pass loses one from a white sample because the truncated weights fall short of 65535. With
// three weights of 21845, 255*65535>>16 is 254, and the next pass turns that into 253. Every
// channel, alpha included, is checked for this value.
TEST(C2PassScale, OpaquePixelsComeOutOfAShrinkWithAlpha253) {
    for (unsigned side : {22u, 16u, 31u, 11u}) {
        std::vector<std::uint8_t> src(32 * 32 * 4, 255);
        std::vector<std::uint8_t> dst(side * side * 4, 0);
        Scaler s;
        ASSERT_EQ(s.ScaleImage(src.data(), 4, 32, 32 * 4, 32, dst.data(), side, side * 4, side), dst.data());
        for (std::size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], 253) << side << " at " << i;
    }
}

TEST(C2PassScale, HalvingAveragesThreeNeighboursAndTheEdgeTwo) {
    // Shrinking 16 samples to 8 puts 3 sources in each box: 2u-1, 2u and 2u+1. Output 0 has no
    // source at -1, so it keeps two, each weighted 32767.
    const auto t = Scaler::CalcContributions(8, 16);
    ASSERT_EQ(t.row.size(), 8u);
    EXPECT_EQ(t.row[0].left, 0);
    EXPECT_EQ(t.row[0].right, 1);
    EXPECT_EQ(t.row[0].weights, (std::vector<int>{32767, 32767}));
    for (int u = 1; u < 8; ++u) {
        EXPECT_EQ(t.row[u].left, 2 * u - 1) << u;
        EXPECT_EQ(t.row[u].right, 2 * u + 1) << u;
        EXPECT_EQ(t.row[u].weights, (std::vector<int>{21845, 21845, 21845})) << u;
    }
}

struct SizeCase {
    int channels;
    unsigned sw, sh, dw, dh;
};

class ScaleSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ScaleSizes, MatchesTheReference) {
    const SizeCase c = GetParam();
    // The seed mixes source width and destination height, so different cases get different images.
    const auto src = randomImage(static_cast<std::size_t>(c.sw) * c.sh * c.channels, c.sw * 131 + c.dh);
    // 0xEE marks bytes the scaler never wrote, and any left over count as mismatches.
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(c.dw) * c.dh * c.channels, 0xEE);
    Scaler s;
    ASSERT_EQ(s.ScaleImage(src.data(), c.channels, c.sw, c.sw * c.channels, c.sh, dst.data(), c.dw,
                           c.dw * c.channels, c.dh),
              dst.data());
    const auto want = referenceScale(src, c.channels, c.sw, c.sh, c.dw, c.dh);
    long bad = 0;
    for (std::size_t i = 0; i < want.size(); ++i) bad += dst[i] != want[i];
    EXPECT_EQ(bad, 0);
    // When neither direction changes, the output must be the input itself.
    if (c.sw == c.dw && c.sh == c.dh) {
        EXPECT_EQ(dst, src);
    }
}

// The cases cover shrinking, enlarging, one side or both unchanged, single-pixel images and 1, 2,
// 3 and 4 channels. The name generator turns each case into a label like c4_32x32_to_22x22.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ScaleSizes,
    ::testing::Values(SizeCase{4, 32, 32, 22, 22}, SizeCase{4, 8, 8, 4, 4}, SizeCase{3, 10, 7, 25, 13},
                      SizeCase{4, 5, 5, 5, 5}, SizeCase{1, 1, 1, 3, 2}, SizeCase{4, 7, 3, 1, 1},
                      SizeCase{3, 16, 9, 16, 4}, SizeCase{4, 9, 16, 3, 16}, SizeCase{4, 3, 3, 7, 7},
                      SizeCase{2, 64, 48, 45, 33}, SizeCase{4, 1, 9, 1, 4}, SizeCase{4, 6, 1, 13, 1}),
    [](const auto& p) {
        const SizeCase& c = p.param;
        return "c" + std::to_string(c.channels) + "_" + std::to_string(c.sw) + "x" + std::to_string(c.sh) +
               "_to_" + std::to_string(c.dw) + "x" + std::to_string(c.dh);
    });

TEST(C2PassScale, UnchangedSizeWithOtherStridesCopiesEveryPixel) {
    // Each row holds 15 bytes of pixels, padded to 20 in the source and to 24 in the destination.
    const unsigned w = 5, h = 4, ch = 3, sstride = 20, dstride = 24;
    const auto src = randomImage(sstride * h, 7);
    std::vector<std::uint8_t> dst(dstride * h, 0xEE);
    Scaler s;
    ASSERT_NE(s.ScaleImage(src.data(), ch, w, sstride, h, dst.data(), w, dstride, h), nullptr);
    // Row padding is not image: only the pixels are compared.
    for (unsigned y = 0; y < h; ++y)
        for (unsigned i = 0; i < w * ch; ++i) EXPECT_EQ(dst[y * dstride + i], src[y * sstride + i]) << y << "," << i;
}

TEST(C2PassScale, ARefusingCallbackCancelsAndLeavesTheDestination) {
    const auto src = randomImage(32 * 32 * 4, 3);
    std::vector<std::uint8_t> dst(22 * 22 * 4, 0xEE);
    // A callback that returns false stops the work. ScaleImage then gives null and the destination
    // keeps its 0xEE fill.
    Scaler refusing([](std::uint8_t) { return false; });
    EXPECT_EQ(refusing.ScaleImage(src.data(), 4, 32, 128, 32, dst.data(), 22, 88, 22), nullptr);
    EXPECT_TRUE(refusing.IsCanceled());
    for (auto b : dst) ASSERT_EQ(b, 0xEE);

    // Progress runs through both halves; refusing in the second leaves a scaler
    // that reports nothing.
    std::vector<int> seen;
    // The callback refuses once progress reaches 75. Its last report is therefore at least 75 but
    // below 100, after an ordered run that starts at 0.
    Scaler watching([&](std::uint8_t p) {
        seen.push_back(p);
        return p < 75;
    });
    EXPECT_EQ(watching.ScaleImage(src.data(), 4, 32, 128, 32, dst.data(), 22, 88, 22), nullptr);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GE(seen.back(), 75);
    EXPECT_LT(seen.back(), 100);

    Scaler agreeing([](std::uint8_t) { return true; });
    // The same destination is reused here. A callback that always agrees gives back the
    // destination pointer and leaves no cancel state.
    EXPECT_EQ(agreeing.ScaleImage(src.data(), 4, 32, 128, 32, dst.data(), 22, 88, 22), dst.data());
    EXPECT_FALSE(agreeing.IsCanceled());
}

TEST(C2PassScale, EmptyImagesAreNotRead) {
    std::vector<std::uint8_t> dst(16, 0xEE);
    Scaler s;
    // An empty source gives null without reading through the null pointer or writing to dst.
    EXPECT_EQ(s.ScaleImage(nullptr, 4, 0, 0, 0, dst.data(), 2, 8, 2), nullptr);
    EXPECT_EQ(dst[0], 0xEE);
    std::uint8_t one[4] = {1, 2, 3, 4};
    // An empty destination is still a success, so ScaleImage returns the dst pointer.
    EXPECT_EQ(s.ScaleImage(one, 4, 1, 4, 1, dst.data(), 0, 0, 0), dst.data());
}
