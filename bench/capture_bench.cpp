// Capture costs against the physical floor: one screen grab (also with a bar of
// the recorder's shown, left out of the picture or not), and drawing the
// pointer with its halo, at 1280x720 and 1920x1080, each reported as a multiple
// of a plain memcpy of the same buffer measured in the same run.
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLUMORA_BENCH=ON -DLUMORA_TESTS=OFF
//   cmake --build build/bench --target capture_bench && DISPLAY=:0 build/bench/capture_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "common/config/CConfig.h"
#include "engine/capture/CursorPainter.h"
#include "platform/NoCapture.h"
#include "platform/ScreenGrabber.h"
// Last: Xlib's macros.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds for one memcpy of `bytes`, measured once per size; enough rounds
// that the clock's resolution does not matter.
double memcpyNs(std::size_t bytes) {
    static std::map<std::size_t, double> cache;
    if (auto it = cache.find(bytes); it != cache.end()) return it->second;
    std::vector<std::uint8_t> a(bytes, 1), b(bytes, 2);
    constexpr int kRounds = 200;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRounds;
    cache[bytes] = ns;
    return ns;
}

void reportRatio(benchmark::State& state, double totalNs, std::size_t bytes) {
    const double perOp = totalNs / static_cast<double>(state.iterations());
    state.counters["x_memcpy"] = perOp / memcpyNs(bytes);
}

void BM_Memcpy(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
    std::vector<std::uint8_t> a(bytes, 1), b(bytes, 2);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Grab(benchmark::State& state, bool sharedMemory) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    platform::ScreenGrabber grabber({}, sharedMemory);
    const auto screen = grabber.primaryRect();
    if (screen.width < w || screen.height < h) {
        state.SkipWithError("screen smaller than the frame");
        return;
    }
    grabber.open({0, 0, w, h});
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(grabber.grab());
        const double d = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ns += d;
        state.SetIterationTime(d / 1e9);  // wall time: the copy is the X server's work
    }
    reportRatio(state, ns, static_cast<std::size_t>(w) * h * 4);
}

// The encoder's per-frame pointer work when only the pointer moved: put back
// the saved area, save the new one, blend 32x32 (or the 70 % copy) with halo.
void BM_PaintPointer(benchmark::State& state, double scale) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    CConfig::instance().recordMouseHalo = true;
    CursorPainter painter;
    std::vector<std::uint8_t> colour(32 * 32 * 4, 0x40), mask(4 * 32, 0);
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x <= y && x < 12; ++x) mask[y * 4 + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    painter.Cursor().SetCursorShape(0, 0, 32, 32, colour.data(), mask.data());
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(w) * h * 3, 0x80);
    const PictureRef pic{picture.data(), w, h, w * 3, 3};
    const CaptureRect dest{0, 0, w, h};
    int step = 0;
    double ns = 0;
    for (auto _ : state) {
        const int x = 100 + (step * 7) % (w - 200), y = 100 + (step * 5) % (h - 200);
        ++step;
        painter.Cursor().SetCursorPosition(static_cast<int>(x / scale), static_cast<int>(y / scale));
        const auto t0 = Clock::now();
        painter.DrawCursor(0, 0, scale, scale, false, dest, pic, step % 8 < 2, false);
        const double d = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ns += d;
        state.SetIterationTime(d / 1e9);
        benchmark::DoNotOptimize(picture.data());
    }
    reportRatio(state, ns, static_cast<std::size_t>(w) * h * 3);
}

// A grab while a Control Pad sized window (213 x 419, as the pad stands on the
// screen) is shown over a window beneath it: marked, the grab paints it over
// with the window beneath (one extra image read); unmarked, the plain grab.
void BM_GrabWithBar(benchmark::State& state, bool marked) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    platform::ScreenGrabber grabber;
    const auto screen = grabber.primaryRect();
    if (screen.width < w || screen.height < h) {
        state.SkipWithError("screen smaller than the frame");
        return;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        state.SkipWithError("cannot open the display");
        return;
    }
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x2040c0;
    const Window root = DefaultRootWindow(d);
    const Window below = XCreateWindow(d, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    a.background_pixel = 0xe0e0e0;
    const Window bar = XCreateWindow(d, root, w / 2, h / 4, 213, 419, 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, below);
    XSync(d, False);
    if (marked) platform::markNoCapture(bar);
    XMapRaised(d, bar);
    XSync(d, False);
    grabber.open({0, 0, w, h});
    grabber.grab();  // reads the window list once, as the first frame of a recording does
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(grabber.grab());
        const double dt = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ns += dt;
        state.SetIterationTime(dt / 1e9);
    }
    state.counters["bars_left_out"] = grabber.noCaptureWindows();
    reportRatio(state, ns, static_cast<std::size_t>(w) * h * 4);
    XDestroyWindow(d, bar);
    XDestroyWindow(d, below);
    XCloseDisplay(d);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Grab, shm, true)->Apply(sizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_Grab, plain, false)->Apply(sizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_GrabWithBar, bar_shown, false)->Apply(sizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_GrabWithBar, bar_left_out, true)->Apply(sizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_PaintPointer, own_size, 1.0)->Apply(sizes)->UseManualTime();
BENCHMARK_CAPTURE(BM_PaintPointer, shrunk, 0.5)->Apply(sizes)->UseManualTime();

BENCHMARK_MAIN();
