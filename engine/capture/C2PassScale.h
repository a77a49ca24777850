/*
 * ScaleImage runs HorizScale from the source into a temporary image that already has the
 * destination's width and stride, then VertScale from it into dst. Each pass asks
 * CalcContributions for a table built with FilterClass, then writes each output byte as a weighted
 * sum shifted down 16 bits. An equal size in a pass becomes a plain copy. The callback sees 0–49
 * during the row pass and 50–99 during the column pass, and a refusal sets canceled_, which makes
 * ScaleImage return nullptr. channels_ and canceled_ are reset by every call, so one object serves
 * one call at a time.
 */
#pragma once
// Separable resampler for images of interleaved 8-bit channels: every row to the
// new width into a temporary image, then every column to the new height. Weights
// are computed once per pass in floating point and applied as integers (65535 is
// 1.0), so opaque pixels lose a step per pass: 255 comes out of a shrink as 253,
// which the pointer drawing relies on.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

template <class FilterClass>
class C2PassScale {
public:
    // Given a percentage 0..100; false cancels the scaling.
    using ProgressCallback = std::function<bool(std::uint8_t)>;

    explicit C2PassScale(ProgressCallback callback = {}) : callback_(std::move(callback)) {}
    virtual ~C2PassScale() = default;

    // Returns dst, or nullptr when the callback canceled (or there is no source
    // to scale). Both images belong to the caller; strides are in bytes.
    std::uint8_t* ScaleImage(const std::uint8_t* src, int channels, unsigned srcWidth,
                             unsigned srcStride, unsigned srcHeight, std::uint8_t* dst,
                             unsigned dstWidth, unsigned dstStride, unsigned dstHeight) {
        channels_ = channels;
        canceled_ = false;
        // An empty destination counts as success and is checked first, so it returns dst even when
        // the source is empty.
        if (dstWidth == 0 || dstHeight == 0) return dst;  // nothing to write
        if (srcWidth == 0 || srcHeight == 0 || channels <= 0) return nullptr;  // nothing to read
        // The temporary image has dstStride bytes per row and srcHeight rows, so dstStride must
        // hold dstWidth * channels bytes.
        std::vector<std::uint8_t> temp(static_cast<std::size_t>(dstStride) * srcHeight);
        HorizScale(src, srcWidth, srcStride, srcHeight, temp.data(), dstWidth, dstStride);
        // A cancel during the row pass skips the column pass entirely.
        if (canceled_) return nullptr;
        VertScale(temp.data(), dstWidth, dstStride, srcHeight, dst, dstHeight);
        return canceled_ ? nullptr : dst;
    }

    bool IsCanceled() const { return canceled_; }

    // One pass's weights: for every output sample the first and last source
    // index it reads and the integer weights of those samples.
    struct Contribution {
        int left = 0, right = 0;
        std::vector<int> weights;  // weights[i - left], 65535 = 1.0
    };
    struct LineContribution {
        unsigned windowSize = 0;
        std::vector<Contribution> row;
    };

    // scale is output size over source size. When shrinking, the window widens by 1/scale and the
    // filter is squeezed by fscale. Example with CBoxFilter, shrinking 4 to 2: scale 0.5, width
    // 1.0, windowSize 4. For u = 1, center is 2 and the span is 1..3, with raw weights 0.5, 0.5,
    // 0.5 (total 1.5). Each normalises to a third, giving 21845.
    static LineContribution CalcContributions(unsigned lineSize, unsigned srcSize) {
        const FilterClass filter;
        const double scale = static_cast<double>(lineSize) / static_cast<double>(srcSize);
        double width;
        double fscale;
        if (scale < 1.0) {
            width = filter.GetWidth() / scale;
            fscale = scale;
        } else {
            width = filter.GetWidth();
            fscale = 1.0;
        }
        LineContribution res;
        res.windowSize = 2 * static_cast<unsigned>(std::ceil(width)) + 2;
        res.row.resize(lineSize);
        const int last = static_cast<int>(srcSize) - 1;
        for (unsigned u = 0; u < lineSize; ++u) {
            // Output sample u maps to source position u / scale, with no half-sample offset.
            const double center = static_cast<double>(u) / scale;
            int left = static_cast<int>(std::floor(center - width));
            if (left < 0) left = 0;
            int right = static_cast<int>(std::ceil(center + width));
            if (right > last) right = last;
            // Trims one sample when the clamped span would exceed windowSize.
            if (right - left + 1 > static_cast<int>(res.windowSize)) {
                if (left < static_cast<int>(srcSize))
                    ++left;
                else
                    --right;
            }
            const int firstIndex = left;
            std::vector<double> w;
            w.reserve(res.windowSize);
            double total = 0.0;
            bool started = false;
            for (int i = left; i <= right; ++i) {
                const double weight = fscale * filter.Filter(fscale * (center - i));
                // Leading zero weights move left forward. The first zero after a nonzero weight
                // cuts the span there, so a zero gap never splits a contribution.
                if (weight == 0.0) {
                    if (!started) {
                        left = i + 1;  // leading zeros are dropped
                        continue;
                    }
                    right = i - 1;  // the first zero after the window ends it
                    break;
                }
                started = true;
                w.push_back(weight);
                total += weight;
            }
            Contribution& c = res.row[u];
            // With no nonzero weight at all, the sample reads one source sample at weight 0 and
            // comes out as 0.
            if (!started) {
                c.left = c.right = firstIndex;
                c.weights.assign(1, 0);
                continue;
            }
            c.left = left;
            c.right = right;
            c.weights.resize(w.size());
            for (std::size_t k = 0; k < w.size(); ++k) {
                // Truncating each normalised weight keeps their sum at or below 65535. In the
                // example above, three 21845s sum to 65535.
                const double normal = total > 0.0 ? w[k] / total : w[k];
                c.weights[k] = static_cast<int>(normal * 65535.0);
            }
        }
        return res;
    }

private:
    bool Progress(unsigned percent) {
        if (callback_ && !callback_(static_cast<std::uint8_t>(percent))) {
            canceled_ = true;
            return false;
        }
        return true;
    }

    // The shift divides by 65536, not 65535, so a full sum loses a step. Three weights of 21845
    // times 255 give 16711425, and shifting that right by 16 gives 254.
    static std::uint8_t Clamp(std::uint32_t sum) {
        const std::uint32_t v = sum >> 16;
        return static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }

    void HorizScale(const std::uint8_t* src, unsigned srcWidth, unsigned srcStride,
                    unsigned height, std::uint8_t* dst, unsigned dstWidth, unsigned dstStride) {
        const std::size_t ch = static_cast<std::size_t>(channels_);
        if (dstWidth == srcWidth) {
            if (height == 0) return;
            if (srcStride == dstStride) {
                // One copy covers all rows when strides match. The last row is copied only up to
                // its pixels, so no bytes past the source's final row are read.
                std::memcpy(dst, src, static_cast<std::size_t>(srcStride) * (height - 1) + srcWidth * ch);
            } else {
                for (unsigned y = 0; y < height; ++y)
                    std::memcpy(dst + static_cast<std::size_t>(y) * dstStride,
                                src + static_cast<std::size_t>(y) * srcStride, srcWidth * ch);
            }
            return;
        }
        const LineContribution contrib = CalcContributions(dstWidth, srcWidth);
        for (unsigned y = 0; y < height; ++y) {
            // Percent of rows done, scaled into 0..49. Returning here leaves canceled_ set for
            // ScaleImage.
            if (callback_ && !Progress(static_cast<unsigned>(static_cast<double>(y) / height * 50.0)))
                return;
            const std::uint8_t* srow = src + static_cast<std::size_t>(y) * srcStride;
            std::uint8_t* drow = dst + static_cast<std::size_t>(y) * dstStride;
            for (unsigned x = 0; x < dstWidth; ++x) {
                const Contribution& c = contrib.row[x];
                for (std::size_t k = 0; k < ch; ++k) {
                    std::uint32_t sum = 0;
                    for (int i = c.left; i <= c.right; ++i)
                        sum += static_cast<std::uint32_t>(c.weights[i - c.left]) *
                               srow[static_cast<std::size_t>(i) * ch + k];
                    drow[x * ch + k] = Clamp(sum);
                }
            }
        }
    }

    void VertScale(const std::uint8_t* src, unsigned width, unsigned stride, unsigned srcHeight,
                   std::uint8_t* dst, unsigned dstHeight) {
        const std::size_t ch = static_cast<std::size_t>(channels_);
        if (dstHeight == srcHeight) {
            if (srcHeight == 0) return;
            // src is the temporary image, whose stride equals dst's, so one copy suffices; it
            // stops at the last row's pixels.
            std::memcpy(dst, src, width * ch + static_cast<std::size_t>(stride) * (srcHeight - 1));
            return;
        }
        const LineContribution contrib = CalcContributions(dstHeight, srcHeight);
        // Columns form the outer loop so progress can be reported per column. Each column reads
        // src a whole stride apart.
        for (unsigned x = 0; x < width; ++x) {
            if (callback_ &&
                !Progress(50 + static_cast<unsigned>(static_cast<double>(x) / width * 50.0)))
                return;
            for (unsigned y = 0; y < dstHeight; ++y) {
                const Contribution& c = contrib.row[y];
                std::uint8_t* dpix = dst + static_cast<std::size_t>(y) * stride + x * ch;
                for (std::size_t k = 0; k < ch; ++k) {
                    std::uint32_t sum = 0;
                    for (int i = c.left; i <= c.right; ++i)
                        sum += static_cast<std::uint32_t>(c.weights[i - c.left]) *
                               src[static_cast<std::size_t>(i) * stride + x * ch + k];
                    dpix[k] = Clamp(sum);
                }
            }
        }
    }

    // Set from the channels argument of each ScaleImage call and used by both passes.
    int channels_ = 0;
    ProgressCallback callback_;
    bool canceled_ = false;
};
