// The recording clock: frames due per period, pauses taken out of the time, a start
// in pause that begins the clock at the first resume, and dropped frames counted.
#include <gtest/gtest.h>

#include "engine/media/FramePacer.h"

namespace {

constexpr std::int64_t kStart = 1'000'000'000;  // any steady-clock time

TEST(FramePacer, PeriodsAreWholeMillisecondsOfTheFrameRate) {
    struct Case {
        int rate;
        int periodMs;
    };
    for (const Case c : {Case{1, 1000}, Case{7, 143}, Case{15, 67}, Case{25, 40}, Case{30, 33}}) {
        SCOPED_TRACE(c.rate);
        FramePacer p;
        p.begin(c.rate, false, kStart);
        EXPECT_EQ(p.periodMs(), c.periodMs);
        EXPECT_EQ(p.unitMicros(), c.periodMs * 1000LL);
    }
}

// A file timed by frame count: a minute at 30 fps is 1800 frames, not the 1818 that
// 33 ms slots would make (a 1 % longer file, its sound drifting away).
TEST(FramePacer, ExactSlotsKeepAFrameCountedFileToRealTime) {
    struct Case {
        int rate;
        long long unit;
        int periodMs;
    };
    for (const Case c : {Case{30, 33'333, 33}, Case{15, 66'667, 66}, Case{60, 16'667, 16}, Case{7, 142'857, 142}}) {
        SCOPED_TRACE(c.rate);
        FramePacer p;
        p.begin(c.rate, false, kStart, true);
        EXPECT_EQ(p.unitMicros(), c.unit);
        // The timer never ticks slower than the slots.
        EXPECT_EQ(p.periodMs(), c.periodMs);
        EXPECT_LE(p.periodMs() * 1000LL, p.unitMicros());
        EXPECT_NEAR(static_cast<double>(p.framesDue(p.videoMicros(kStart + 60'000'000))), 60.0 * c.rate, 1.0);
    }
}

TEST(FramePacer, FramesDueCountWholePeriodsNotYetWritten) {
    FramePacer p;
    p.begin(10, false, kStart);  // 100 ms slots
    EXPECT_EQ(p.framesDue(p.videoMicros(kStart + 99'999)), 0);
    EXPECT_EQ(p.framesDue(p.videoMicros(kStart + 100'000)), 1);
    const long long late = p.videoMicros(kStart + 350'000);
    EXPECT_EQ(p.framesDue(late), 3);
    EXPECT_EQ(p.slotStart(late), 300'000) << "a late tick stamps the latest slot's start";
    p.written(1);
    p.dropped(2);
    p.written(2);
    EXPECT_EQ(p.framesDue(late), 0);
    p.dropped(1);
    EXPECT_EQ(p.droppedFrames(), 3);
    EXPECT_EQ(p.maxDrop(), 2);
    EXPECT_EQ(p.framesWritten(), 3);
}

TEST(FramePacer, PausesAreLeftOutOfTheRecordingTime) {
    FramePacer p;
    p.begin(10, false, kStart);
    EXPECT_TRUE(p.pause(kStart + 1'000'000));
    EXPECT_FALSE(p.pause(kStart + 1'500'000)) << "a second pause keeps the first one's start";
    EXPECT_EQ(p.recordedMicros(kStart + 9'000'000), 1'000'000) << "the clock stands while paused";
    EXPECT_FALSE(p.resume(kStart + 3'000'000)) << "the timer keeps its phase";
    EXPECT_FALSE(p.paused());
    EXPECT_EQ(p.videoMicros(kStart + 4'000'000), 2'000'000);
    EXPECT_EQ(p.recordedMicros(kStart + 4'000'000), 2'000'000);
    // Sound captured before the pause sits where it was captured on the clock.
    EXPECT_EQ(p.videoMicros(kStart + 3'500'000), 1'500'000);
}

TEST(FramePacer, AStartInPauseBeginsTheClockAtTheFirstResume) {
    FramePacer p;
    p.begin(10, true, kStart);
    EXPECT_TRUE(p.paused());
    EXPECT_TRUE(p.notStarted());
    EXPECT_FALSE(p.pause(kStart + 1'000)) << "already paused";
    EXPECT_EQ(p.recordedMicros(kStart + 5'000'000), 0);
    EXPECT_TRUE(p.resume(kStart + 5'000'000)) << "the clock restarts: the timer must too";
    EXPECT_FALSE(p.notStarted());
    EXPECT_EQ(p.videoMicros(kStart + 5'200'000), 200'000);
    EXPECT_EQ(p.recordedMicros(kStart + 5'200'000), 200'000);
    p.end();
    p.begin(10, false, kStart);
    EXPECT_FALSE(p.paused()) << "the next recording starts running";
}

}  // namespace
