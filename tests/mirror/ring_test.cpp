// The mirror capture loop on a change ring fed by the test: merging into one
// frame-ready per period, record types, the wrap-around of the ring, idling,
// the frame-rate setting, stop and failure. No X server needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "MirrorFixture.h"
#include "engine/capture/MirrorProtocolMgr.h"

using namespace std::chrono;

namespace {

// The right and bottom edges are exclusive, and a box whose right edge is 0 counts as empty for
// unite.
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Box&) const = default;
};

// Reads p1 as left<<16 | top and p2 as width<<16 | height; p1 = (10<<16)+10 with p2 = (100<<16)+50
// gives (10,10)-(110,60).
Box boxOf(const cmdData& d) {
    const auto p1 = static_cast<std::uint32_t>(d.p1), p2 = static_cast<std::uint32_t>(d.p2);
    const int l = static_cast<int>(p1 >> 16), t = static_cast<int>(p1 & 0xffff);
    return {l, t, l + static_cast<int>(p2 >> 16), t + static_cast<int>(p2 & 0xffff)};
}

Box unite(Box a, const Box& b) {
    // An empty accumulator takes b whole, so the first frame-ready is not stretched to reach the
    // point (0,0).
    if (a.right == 0) return b;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "(" << b.left << "," << b.top << ")-(" << b.right << "," << b.bottom << ")";
}

class RingTest : public MirrorFixture {
protected:
    void SetUp() override {
        MirrorFixture::SetUp();
        // The period is 1000 divided by the frame rate: 50 fps gives 20 ms.
        CConfig::instance().frameRate = "50";  // 20 ms periods keep the tests short
    }
    void TearDown() override {
        // Stopping the loop before the fixture's own tear-down ends the thread even in tests that
        // never call Stop.
        mgr.Stop();
        MirrorFixture::TearDown();
    }
    void start() {
        // The loop reads the ring at the address given to Configure, so Configure must come before
        // Start.
        mgr.Configure(ring.address());
        mgr.Start();
    }
    // Collects frame-readies until their union is want (or time runs out); gives the union.
    Box unionUntil(const Box& want, int timeoutMs = 3000) {
        Box got;
        const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
        cmdData d;
        // Waits for one frame-ready at a time, so several smaller frame-readies can add up to
        // want.
        while (!(got == want) && steady_clock::now() < deadline) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            // The remaining time is clamped to at least 1 ms, so the wait is never asked for zero
            // or a negative time.
            if (nextFrameReady(d, static_cast<int>(std::max<long long>(left, 1)))) got = unite(got, boxOf(d));
        }
        return got;
    }

    FakeRing ring;
    MirrorProtocolMgr mgr{CaptureDeps::processWide()};
};

}  // namespace

TEST_F(RingTest, ChangesOfOnePeriodBecomeOneFrameReadyOfTheirBoundingBox) {
    // Records are written before the counter moves, since the loop reads only records below the
    // counter.
    ring.put(0, 12, 10, 10, 20, 20);
    ring.put(1, 12, 100, 50, 110, 60);
    ring.setCounter(2);
    start();

    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));
    EXPECT_EQ(d.origin, 8);
    EXPECT_EQ(d.p1, (10 << 16) + 10);
    // The union (10,10)-(110,60) is 100 wide and 50 high, which packs into p2 as (100<<16)+50.
    EXPECT_EQ(d.p2, (100 << 16) + 50);
    EXPECT_TRUE(d.text.empty());
    // Nothing new: nothing more is posted.
    EXPECT_TRUE(frameReadiesWithin(200).empty());
    EXPECT_EQ(mgr.FramesPosted(), 1u);

    // A later change is a frame of its own, not grown onto the first.
    ring.put(2, 13, 300, 400, 301, 402);
    ring.setCounter(3);
    ASSERT_TRUE(nextFrameReady(d));
    EXPECT_EQ(boxOf(d), (Box{300, 400, 301, 402}));
}

struct TypeCase {
    std::uint32_t type;
    bool posts;
    bool logged;
};

class RecordType : public RingTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(RecordType, ChangesIgnoresOrLogsAsItsTypeSays) {
    const TypeCase c = GetParam();
    // Only an unknown type logs this line; the table below says which types those are.
    const std::string line = "Unknown mirror message type: " + std::to_string(c.type);
    const int before = logCount(line);
    ring.put(0, c.type, 5, 6, 7, 8);
    ring.setCounter(1);
    start();
    const auto frames = frameReadiesWithin(150);
    if (c.posts) {
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(boxOf(frames[0]), (Box{5, 6, 7, 8}));
    } else {
        EXPECT_TRUE(frames.empty());
    }
    // Log lines before the final count: the logger is asynchronous.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(logCount(line) - before, c.logged ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Types, RecordType,
    ::testing::Values(TypeCase{0, false, false}, TypeCase{1, false, false}, TypeCase{2, false, false},
                      TypeCase{3, false, false}, TypeCase{48, false, false}, TypeCase{49, false, false},
                      TypeCase{11, true, false}, TypeCase{12, true, false}, TypeCase{13, true, false},
                      TypeCase{14, true, false}, TypeCase{15, true, false}, TypeCase{18, true, false},
                      TypeCase{4, false, true}, TypeCase{10, false, true}, TypeCase{16, false, true},
                      TypeCase{17, false, true}, TypeCase{19, false, true}, TypeCase{47, false, true},
                      TypeCase{50, false, true}, TypeCase{0xffffffffu, false, true}),
    [](const auto& p) { return "Type" + std::to_string(p.param.type); });

TEST_F(RingTest, UnknownTypesAmongChangesLeaveTheRectangleAlone) {
    // The later records carry rectangles that cover (0,0)-(1000,1000), so any of them counted
    // would show in the box.
    ring.put(0, 12, 10, 10, 20, 20);
    ring.put(1, 17, 0, 0, 1000, 1000);
    ring.put(2, 49, 0, 0, 1000, 1000);
    ring.put(3, 19, 0, 0, 1000, 1000);
    ring.setCounter(4);
    start();
    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));
    EXPECT_EQ(boxOf(d), (Box{10, 10, 20, 20}));
}

TEST_F(RingTest, TheCounterWrappingPastTheEndReadsToTheEndThenFromZero) {
    // Bring the read position to 19990: everything before is type 0 (ignored)
    // but the last record, whose frame-ready says the pass is done.
    ring.put(19989, 12, 1, 1, 2, 2);
    ring.setCounter(19990);
    start();
    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));
    ASSERT_EQ(boxOf(d), (Box{1, 1, 2, 2}));

    // Lefts run from 100 to 109, so the leftmost edge of the records before the wrap is 100.
    for (std::uint32_t i = 19990; i < 20000; ++i) ring.put(i, 12, 100 + static_cast<int>(i - 19990), 10, 110, 20);
    // Rights run 390, 392 and so on up to 398 for record 4, which sets the right edge of the
    // union.
    for (std::uint32_t i = 0; i < 5; ++i) ring.put(i, 12, 300, 10, 390 + static_cast<int>(i) * 2, 20);
    ring.put(0, 12, 300, 10, 310, 30);  // only the first record after the wrap reaches row 30
    // Behind the new counter: stale, never to be read again.
    ring.put(5, 12, 0, 0, 1900, 1000);
    // A counter of 5 after 19990 means records 19990 to 19999 and then 0 to 4 are new; the
    // expected union is (100,10)-(398,30).
    ring.setCounter(5);
    EXPECT_EQ(unionUntil({100, 10, 398, 30}), (Box{100, 10, 398, 30}));
    EXPECT_TRUE(frameReadiesWithin(150).empty());
}

TEST_F(RingTest, ALongFeedGoesAroundTheRingSeveralTimesWithoutLosingOrRereading) {
    CConfig::instance().frameRate = "100";
    start();
    constexpr std::uint32_t kBatch = 7000;
    std::uint32_t next = 0;
    // 49000 records in a ring of FakeRing::kRecords take the write position around more than once;
    // the tests above put that size at 20000.
    for (int k = 0; k < 7; ++k) {  // 49000 records: the ring wraps twice
        for (std::uint32_t i = 0; i < kBatch; ++i) {
            int l = 500 + k, r = 501 + k;
            if (i == 0) l = k;                 // the batch's left edge comes first...
            if (i == kBatch - 1) r = 1001 + k; // ...and its right edge last
            ring.put((next + i) % FakeRing::kRecords, 12, l, 500 + k, r, 501 + k);
        }
        next = (next + kBatch) % FakeRing::kRecords;
        ring.setCounter(next);
        // Each batch gets its own top row, 500+k, so a record reread from an earlier batch would
        // pull the top above want and unionUntil would time out.
        const Box want{k, 500 + k, 1001 + k, 501 + k};
        ASSERT_EQ(unionUntil(want), want) << "batch " << k;
    }
    EXPECT_TRUE(frameReadiesWithin(100).empty());
}

TEST_F(RingTest, ACounterOutsideTheRingIsLoggedOnceAndNothingBeyondTheRingIsRead) {
    // The counter lies beyond the ring, so the loop must log it once and read nothing rather than
    // read past the end.
    const std::string line = "MirrorProtocolMgr::run - change counter out of range: 25000";
    const int before = logCount(line);
    ring.setCounter(25000);
    start();
    EXPECT_TRUE(frameReadiesWithin(150).empty());
    // A sane counter again: the loop goes on.
    ring.put(0, 12, 1, 2, 3, 4);
    ring.setCounter(1);
    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));
    EXPECT_EQ(boxOf(d), (Box{1, 2, 3, 4}));
    // The loop polls many times while the counter is out of range, yet the line appears only once.
    EXPECT_EQ(logCount(line) - before, 1);
}

TEST_F(RingTest, AStillRingPostsNothingAndTheLoopSaysItStarted) {
    start();
    EXPECT_TRUE(frameReadiesWithin(300).empty());
    EXPECT_EQ(mgr.FramesPosted(), 0u);
    mgr.Stop();
    const auto msgs = drainOutbound();
    EXPECT_EQ(statusCount(msgs, codes::status::RecorderStarted), 1);
    EXPECT_EQ(statusCount(msgs, codes::status::RecorderError), 0);
}

TEST_F(RingTest, FrameRateZeroIsLoggedAndGivesTheDefaultPeriod) {
    CConfig::instance().frameRate = "0";
    const std::string line = "Configuration error - FrameRate contains invalid value: 0. Default to 15 fps.";
    const int before = logCount(line);
    start();
    for (int i = 0; i < 100 && mgr.CurrentPeriodMs() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    // At 0 fps the default of 15 fps applies, and 1000/15 = 66.7 rounds to 67 ms.
    EXPECT_EQ(mgr.CurrentPeriodMs(), 67);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(logCount(line) - before, 1);
    // 1000/7 = 142.9 gives 143 and 1000/30 = 33.3 gives 33; a negative rate falls back to the 67
    // ms default.
    EXPECT_EQ(MirrorProtocolMgr::PeriodFor("7", false), 143);
    EXPECT_EQ(MirrorProtocolMgr::PeriodFor("30", false), 33);
    EXPECT_EQ(MirrorProtocolMgr::PeriodFor("-3", false), 67);
}

TEST_F(RingTest, StopEndsAnIdleLoopAtOnceAndLogs) {
    CConfig::instance().frameRate = "1";  // an idle pass would sleep 500 ms
    const std::string line = "MirrorProtocolMgr::Stop - Stopping mirror loop";
    const int before = logCount(line);
    start();
    std::this_thread::sleep_for(milliseconds(100));
    const auto t0 = steady_clock::now();
    mgr.Stop();
    // 400 ms is below the 500 ms of an idle sleep, so Stop must cut the sleep short rather than
    // wait it out.
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 400);
    EXPECT_TRUE(mgr.IsStopped());
    EXPECT_EQ(mgr.GetThread(), nullptr);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(logCount(line) - before, 1);
}

TEST_F(RingTest, ALoopWithoutABufferReportsTheErrorAndStops) {
    mgr.Configure(nullptr);
    mgr.Start();
    for (int i = 0; i < 200 && !mgr.IsStopped(); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(mgr.IsStopped());
    const auto msgs = drainOutbound();
    bool found = false;
    // A null buffer must end in a RecorderError status carrying this exact text, and the loop must
    // stop on its own.
    for (const auto& m : msgs)
        if (m.code == codes::msg::Status && m.p2 == codes::status::RecorderError &&
            m.message == u"MirrorProtocolMgr:: run - unknown exception")
            found = true;
    EXPECT_TRUE(found);
}

TEST_F(RingTest, PostedRectanglesStayInsideTheScreenWhenItsSizeIsKnown) {
    // Configured with a 640x480 screen, the box (-5,-6)-(700,500) is clipped to (0,0)-(640,480).
    ring.put(0, 12, -5, -6, 700, 500);
    ring.setCounter(1);
    mgr.Configure(ring.address(), {}, 640, 480);
    mgr.Start();
    cmdData d;
    ASSERT_TRUE(nextFrameReady(d));
    EXPECT_EQ(boxOf(d), (Box{0, 0, 640, 480}));
}

TEST_F(RingTest, AScreenThatKeepsChangingGetsAFrameEveryPeriod) {
    CConfig::instance().frameRate = "15";
    start();
    std::atomic<bool> done{false};
    // A change every 5 ms, as a busy desktop gives.
    std::thread feeder([&] {
        std::uint32_t w = 0;
        while (!done.load()) {
            ring.put(w, 12, 1, 1, 2, 2);
            w = (w + 1) % FakeRing::kRecords;
            ring.setCounter(w);
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    std::this_thread::sleep_for(milliseconds(300));
    // Drops frame-readies from the first 300 ms, so only the steady state is counted.
    drain(encoderQueue);
    const auto frames = frameReadiesWithin(2000);
    done.store(true);
    feeder.join();
    // 30 periods of 67 ms; a loop that lets periods run long posts about 20.
    EXPECT_GE(frames.size(), 26u);
    EXPECT_LE(frames.size(), 31u);
}
