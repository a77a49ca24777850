// Auto-reset events, wait-any and timerfd timers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Event.h"
#include "platform/Timer.h"

using namespace std::chrono;

// Ten set calls made before any wait merge into one pending signal: the first zero-timeout wait
// consumes it and the second finds nothing.
TEST(Event, SeveralSetsWakeOneWaitAndResetIt) {
    platform::Event e("test");
    for (int i = 0; i < 10; ++i) e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0));  // auto-reset: the ten sets were one signal
}

TEST(Event, WaitTimesOutAndWakesFromAnotherThread) {
    platform::Event e;
    auto t0 = steady_clock::now();
    EXPECT_FALSE(e.wait(50));
    // The 45 ms bound checks that the timed-out wait really blocked, with 5 ms slack under its 50
    // ms limit.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(45));
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        e.set();
    });
    // The setter fires after about 20 ms, so 5000 ms is only a ceiling; a true result means the
    // set from the other thread woke the wait.
    EXPECT_TRUE(e.wait(5000));
    setter.join();
}

TEST(WaitAny, ReturnsTheReadySourceAndConsumesOnlyThatOne) {
    platform::Event a, b, c;
    b.set();
    c.set();
    // With a clear and b and c set, the first call returns index 1 and consumes only b. The next
    // returns 2, and the third finds all three clear and times out.
    EXPECT_EQ(platform::waitAny({{a.fd()}, {b.fd()}, {c.fd()}}, 0), 1);
    EXPECT_EQ(platform::waitAny({{a.fd()}, {b.fd()}, {c.fd()}}, 0), 2);
    EXPECT_EQ(platform::waitAny({{a.fd()}, {b.fd()}, {c.fd()}}, 10), platform::kWaitTimeout);
}

TEST(WaitAny, AClosedSourceIsAFailureNotASpin) {
    // Descriptor 9999 is expected not to be open, so waitAny must report kWaitFailed rather than
    // treat it as ready.
    EXPECT_EQ(platform::waitAny({{9999}}, 10), platform::kWaitFailed);
}

TEST(Timer, OneShotFiresOnceAndPeriodicKeepsFiring) {
    platform::Timer t;
    ASSERT_TRUE(t.armOnce(20));
    EXPECT_FALSE(t.wait(0));
    EXPECT_TRUE(t.wait(2000));
    EXPECT_FALSE(t.wait(60));

    ASSERT_TRUE(t.armPeriodic(10));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.wait(2000));
    t.disarm();
    EXPECT_FALSE(t.wait(40));
    EXPECT_FALSE(t.armPeriodic(0));
}

TEST(Timer, RearmingReplacesThePendingExpiry) {
    platform::Timer t;
    ASSERT_TRUE(t.armOnce(10));
    std::this_thread::sleep_for(milliseconds(30));
    // The 10 ms expiry fired during the 30 ms sleep but was never waited on; re-arming drops it,
    // so the 20 ms wait sees nothing.
    ASSERT_TRUE(t.armOnce(100000));  // the fired expiry is forgotten
    EXPECT_FALSE(t.wait(20));
}
