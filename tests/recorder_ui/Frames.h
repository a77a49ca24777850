#pragma once
// The pictures of a recording, decoded by ffmpeg, and what part of the screen
// each one shows, read back from the coordinates pattern (Scene.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "client/ProcessEnv.h"

namespace uitest {

struct Picture {
    double t = 0;  // seconds into the file
    std::string rgb;  // rgb24, width x height
};

struct Pictures {
    int width = 0, height = 0;
    std::vector<Picture> list;

    const unsigned char* px(const Picture& p, int x, int y) const {
        return reinterpret_cast<const unsigned char*>(p.rgb.data()) +
               (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    }
};

// Every picture of the file as stored (no frames added or dropped), with its time.
inline Pictures decodePictures(const std::string& file, int width, int height) {
    Pictures out;
    out.width = width;
    out.height = height;
    auto times = proctest::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                "frame=pts_time", "-of", "csv=p=0", file},
                               120000);
    auto raw = proctest::run({"/usr/bin/ffmpeg", "-v", "error", "-i", file, "-map", "0:v", "-fps_mode", "passthrough",
                              "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                             120000);
    if (times.exitCode != 0 || raw.exitCode != 0) return out;
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    std::istringstream in(times.out);
    std::string line;
    std::size_t i = 0;
    while (std::getline(in, line) && (i + 1) * size <= raw.out.size()) {
        Picture p;
        p.t = std::atof(line.c_str());
        p.rgb = raw.out.substr(i * size, size);
        out.list.push_back(std::move(p));
        ++i;
    }
    return out;
}

// The screen rectangle a picture shows, in screen pixels.
struct Shown {
    bool ok = false;
    double left = 0, top = 0, width = 0, height = 0;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
};

namespace detail {

struct Line {
    bool ok = false;
    double a = 0, b = 0;  // value = a + b * position
};

// Least squares, then once more without the samples far off the first line (the
// pointer, windows over the pattern, the branding text).
inline Line fitLine(const std::vector<std::pair<double, double>>& s) {
    Line l;
    auto fit = [&](const std::vector<std::pair<double, double>>& v) {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& [x, y] : v) n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
        const double d = n * sxx - sx * sx;
        if (n < 50 || std::abs(d) < 1e-9) return Line{};
        Line r;
        r.ok = true;
        r.b = (n * sxy - sx * sy) / d;
        r.a = (sy - r.b * sx) / n;
        return r;
    };
    l = fit(s);
    if (!l.ok) return l;
    std::vector<std::pair<double, double>> kept;
    for (const auto& p : s)
        // Two blocks: farther than that is not the pattern where it should be.
        if (std::abs(p.second - (l.a + l.b * p.first)) <= 16) kept.push_back(p);
    return fit(kept);
}

}  // namespace detail

// Samples every pattern pixel on a few rows (for the columns) and a few columns
// (for the rows); a block's centre stands for every output pixel showing it.
inline Shown shownArea(const Pictures& ps, const Picture& p) {
    constexpr int kMark = 0xA5, kBlock = 8;
    std::vector<std::pair<double, double>> xs, ys;
    for (int k = 1; k < 8; ++k) {
        const int y = ps.height * k / 8;
        for (int x = 0; x < ps.width; ++x) {
            const unsigned char* c = ps.px(p, x, y);
            if (std::abs(c[2] - kMark) > 4) continue;
            xs.emplace_back(x + 0.5, std::lround(c[0] / 2.0) * kBlock + kBlock / 2.0);
        }
        const int x = ps.width * k / 8;
        for (int yy = 0; yy < ps.height; ++yy) {
            const unsigned char* c = ps.px(p, x, yy);
            if (std::abs(c[2] - kMark) > 4) continue;
            ys.emplace_back(yy + 0.5, std::lround(c[1] / 2.0) * kBlock + kBlock / 2.0);
        }
    }
    const detail::Line lx = detail::fitLine(xs), ly = detail::fitLine(ys);
    Shown s;
    if (!lx.ok || !ly.ok) return s;
    s.ok = true;
    s.left = lx.a;
    s.width = lx.b * ps.width;
    s.top = ly.a;
    s.height = ly.b * ps.height;
    return s;
}

// Pixels of the picture within tolerance of rgb (0xRRGGBB) inside [x0, x1) x [y0, y1).
inline int pixelsLike(const Pictures& ps, const Picture& p, std::uint32_t rgb, int tolerance, int x0 = 0,
                      int y0 = 0, int x1 = -1, int y1 = -1) {
    if (x1 < 0) x1 = ps.width;
    if (y1 < 0) y1 = ps.height;
    const int r = static_cast<int>((rgb >> 16) & 0xFF), g = static_cast<int>((rgb >> 8) & 0xFF),
              b = static_cast<int>(rgb & 0xFF);
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(ps.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(ps.width, x1); ++x) {
            const unsigned char* c = ps.px(p, x, y);
            if (std::abs(c[0] - r) <= tolerance && std::abs(c[1] - g) <= tolerance && std::abs(c[2] - b) <= tolerance)
                ++n;
        }
    return n;
}

inline std::string describe(const Shown& s) {
    if (!s.ok) return "(no pattern)";
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%.0f, %.0f) %.0f x %.0f", s.left, s.top, s.width, s.height);
    return buf;
}

}  // namespace uitest
