// X connections opened and closed on several threads at once, as a recording's
// start and stop do (display mode, screen copy, pointer, input hooks each with a
// connection of its own): none may corrupt another thread's memory. libXext frees
// a shared record when the last display using it closes; the process keeps one
// display open so that never happens under a thread still using it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/DisplayMode.h"
#include "platform/InputMonitor.h"
#include "platform/ScreenGrabber.h"

namespace {

TEST(XConnectionThreads, OpeningAndClosingOnSeveralThreadsAtOnceIsSafe) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test run's X server (scripts/test)";
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    auto churn = [&](int which) {
        for (int i = 0; i < 150 && !stop.load(); ++i) {
            try {
                if (which == 0) {
                    platform::DisplayMode mode;
                    platform::DisplayModeInfo info;
                    if (mode.current(info) != 0) failures.fetch_add(1);
                } else if (which == 1) {
                    platform::ScreenGrabber grabber;
                    grabber.open(grabber.primaryRect());
                } else {
                    platform::InputMonitor monitor;
                    monitor.watchKeys(true);
                }
            } catch (const std::exception&) {
                failures.fetch_add(1);
            }
        }
    };
    std::thread a(churn, 0), b(churn, 1), c(churn, 2);
    a.join();
    b.join();
    c.join();
    // The real check is the sanitizer's: a use after free ends the program.
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
