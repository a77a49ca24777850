// The queue family: FIFO order, one wake-up for many pushes, empty pops that leave
// the output alone, discarding on destruction, and the recorder's lock-guarded
// main command queue.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/log/CLogger.h"
#include "common/queue/CMainCmdQueue.h"
#include "common/queue/CcmdQueue.h"
#include "common/queue/CinboundQueue.h"
#include "common/queue/CmessageQueue.h"
#include "common/queue/CoutboundQueue.h"
#include "common/queue/msgPairQueue.h"
#include "platform/Event.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace {

// Named locks are visible across processes, so the name carries the pid and a per-process counter.
// The atomic keeps concurrent callers from getting the same number.
std::string uniqueLockName() {
    static std::atomic<int> counter{0};
    return "LumoraQueueTest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The ring line that carries text, or "" when none does.
std::string recentLineWith(const std::string& text) {
    // The ring joins lines with "|| ". The last match of text is found. The line begins after the
    // separator before it, or at 0, and ends at the next separator. When there is no next
    // separator, find gives npos and substr takes the rest.
    const std::string all = CLogger::instance().recentLines();
    auto at = all.rfind(text);
    if (at == std::string::npos) return {};
    auto begin = all.rfind("|| ", at);
    begin = begin == std::string::npos ? 0 : begin + 3;
    return all.substr(begin, all.find("|| ", at) - begin);
}

// Records each value dispose() receives, to show which removals dispose and which do not.
struct Counting : CmessageQueue<int> {
    std::vector<int> disposed;
    void dispose(int& v) override { disposed.push_back(v); }
};

// The counter is static because the queue is destroyed before the test reads it.
struct CountingCmdQueue : CcmdQueue {
    using CcmdQueue::CcmdQueue;
    static inline std::atomic<int> disposed{0};
    void dispose(cmdData&) override { ++disposed; }
};

}  // namespace

// From 1..5, peek shows 1 and keeps it, discard removes 1, and pop takes 2. drain then hands 3, 4
// and 5 to dispose in order, while discard and pop dispose nothing. On an empty queue, pop, peek
// and discard return false and v keeps -7.
TEST(MessageQueue, KeepsOrderAndReportsEmpty) {
    Counting q;
    for (int i = 1; i <= 5; ++i) q.push(i);
    EXPECT_EQ(q.size(), 5u);
    int v = -7;
    ASSERT_TRUE(q.peek(v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(q.discard());
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, 2);
    q.drain();
    EXPECT_EQ(q.disposed, (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(q.size(), 0u);
    v = -7;
    EXPECT_FALSE(q.pop(v));
    EXPECT_FALSE(q.peek(v));
    EXPECT_FALSE(q.discard());
    EXPECT_EQ(v, -7);
}

// Four producers push 500 records each, with p1 as the producer and p2 as its sequence number. The
// consumer checks order per producer, not across producers.
TEST(MessageQueue, ManyProducersLoseNothing) {
    CcmdQueue q(uniqueLockName());
    constexpr int kProducers = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) q.push(8, 28, p, i);
        });
    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (received < kProducers * kEach) {
        // One wake-up may cover many pushes, so after each wait the inner loop pops until the
        // queue is empty. The wait limit fails the test instead of hanging it.
        ASSERT_TRUE(q.event().wait(5000));
        cmdData c;
        while (q.pop(c)) {
            EXPECT_EQ(c.p2, next[c.p1]++);
            ++received;
        }
    }
    for (auto& t : producers) t.join();
}

TEST(CmdQueue, TenPushesWakeOnceAndAllArriveInOrder) {
    CcmdQueue q("EncoderThreadCommandEvent");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(q.push(8, 28, i, 0, platform::utf8ToUtf16("r" + std::to_string(i))), 0);
    // push returns 0 on success. waitAny returns the index of the signalled waitable, here 0 for
    // the only one.
    ASSERT_EQ(platform::waitAny({q.waitable()}, 1000), 0);
    cmdData c;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(q.pop(c));
        EXPECT_EQ(c.origin, 8);
        EXPECT_EQ(c.command, 28);
        EXPECT_EQ(c.p1, i);
        EXPECT_EQ(c.text, platform::utf8ToUtf16("r" + std::to_string(i)));
    }
    EXPECT_FALSE(q.pop(c));
    // One wake-up covered all ten: no signal is left over.
    EXPECT_EQ(platform::waitAny({q.waitable()}, 0), platform::kWaitTimeout);
}

TEST(CmdQueue, PopOnEmptyLeavesTheOutputUntouched) {
    CcmdQueue q("MainCmdQueueEvent");
    cmdData c{1, 2, 3, 4, u"keep"};
    // A pop on an empty queue must not overwrite any field, the text included.
    EXPECT_FALSE(q.pop(c));
    EXPECT_EQ(c.origin, 1);
    EXPECT_EQ(c.command, 2);
    EXPECT_EQ(c.p1, 3);
    EXPECT_EQ(c.p2, 4);
    EXPECT_EQ(c.text, u"keep");
}

TEST(CmdQueue, DestroyingDiscardsRecordsWithoutActingOnThem) {
    CountingCmdQueue::disposed = 0;
    {
        // Three records are still queued when q goes out of scope, and dispose is not called for
        // any of them.
        CountingCmdQueue q("VazazorThreadCommandEvent");
        for (int i = 0; i < 3; ++i) q.push(2, 29, i, 0, std::u16string(200, u'x'));
    }
    EXPECT_EQ(CountingCmdQueue::disposed, 0);
}

TEST(CmdQueue, MessageModeCallsTheNotifierAndReturnsItsResult) {
    int calls = 0;
    // In MessageMode, push calls the notifier once per push and returns its result: 0 on the first
    // call, 1400 on the second.
    CcmdQueue q("OverlayThreadCommandEvent", CcmdQueue::MessageMode, [&] {
        ++calls;
        return calls == 2 ? 1400 : 0;
    });
    EXPECT_EQ(q.push(3, 27), 0);
    EXPECT_EQ(q.push(3, 27), 1400);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(q.size(), 2u);  // a failed wake-up still leaves the record queued
    // No notifier: nothing to call, nothing failed.
    CcmdQueue bare("x", CcmdQueue::MessageMode);
    EXPECT_EQ(bare.push(3, 27), 0);
}

TEST(InboundQueue, PopReturnsTheCommandAndZeroWhenEmpty) {
    // pop returns the record's command, or 0 when empty, in which case r is left as it was. The
    // UTF-8 parameter is kept byte for byte.
    CinboundQueue q;
    q.push({5, 1, 2, 3, 4, "start"});
    q.push({83, 0, 0, 0, 0, "\xe2\x9c\x93"});
    EXPECT_TRUE(q.event().wait(1000));
    InboundRecord r;
    EXPECT_EQ(q.pop(r), 5);
    EXPECT_EQ(r.p4, 4);
    EXPECT_EQ(r.parameter, "start");
    EXPECT_EQ(q.pop(r), 83);
    EXPECT_EQ(r.parameter, "\xe2\x9c\x93");
    r = {7, 7, 7, 7, 7, "untouched"};
    EXPECT_EQ(q.pop(r), 0);
    EXPECT_EQ(r.command, 7);
    EXPECT_EQ(r.parameter, "untouched");
}

// Field order is eType, code, p2, p3, p4, flags. post(1, 24, 6, 4) sets p2 = 6 and p3 = 4 and
// leaves p4 and flags at 0. The six-number form puts its last number in flags (4). A UTF-8 message
// is converted to UTF-16, with an invalid byte turned into '?'. A MessageRecord is posted as
// given.
TEST(OutboundQueue, PostVariantsFillTheRecord) {
    CoutboundQueue q("OutboundTest");
    q.post(0, 105);
    q.post(1, 24, 6, 4);
    q.post(0, 34, 1, 2, 3, 4, std::string("Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93"));
    q.post(0, 33, 0, 0, 0, 0, std::string("bad \xff"));
    q.post(MessageRecord{2, 81, 9, 8, 7, 6, u"utf16"});
    EXPECT_TRUE(q.event().wait(1000));
    MessageRecord m;
    ASSERT_TRUE(q.pop(m));
    EXPECT_EQ(m.code, 105);
    EXPECT_EQ(m.p2, 0);
    EXPECT_TRUE(m.message.empty());
    ASSERT_TRUE(q.pop(m));
    EXPECT_EQ(m.eType, 1);
    EXPECT_EQ(m.p2, 6);
    EXPECT_EQ(m.p3, 4);
    EXPECT_EQ(m.p4, 0);
    EXPECT_EQ(m.flags, 0);
    ASSERT_TRUE(q.pop(m));
    EXPECT_EQ(m.message, u"Gr\u00fc\u00dfe \u2713");
    EXPECT_EQ(m.flags, 4);
    ASSERT_TRUE(q.pop(m));
    EXPECT_EQ(m.message, u"bad ?");
    ASSERT_TRUE(q.pop(m));
    EXPECT_EQ(m.message, u"utf16");
    EXPECT_EQ(m.flags, 6);
    // pop on the empty queue leaves code at 55.
    m.code = 55;
    EXPECT_FALSE(q.pop(m));
    EXPECT_EQ(m.code, 55);
}

TEST(OutboundQueue, ClientInboundQueueIsTheSameQueueUnderItsName) {
    // CInboundQueue posts and pops MessageRecord just as CoutboundQueue does, and its event is
    // named "InboundMsgQueue".
    CInboundQueue q;
    EXPECT_EQ(q.event().name(), "InboundMsgQueue");
    q.post(0, 24, 5);
    MessageRecord m;
    ASSERT_TRUE(q.pop(m));
    EXPECT_EQ(m.p2, 5);
}

// pop returns v[1], the code, and converts UTF-16 text to UTF-8. A MsgPair pushed directly keeps
// its UTF-8 text. On empty, pop returns 0 and leaves p.text alone.
TEST(MsgPairQueue, PopReturnsTheCodeAndConvertsUtf16) {
    msgPairQueue q("OverlayThreadCommandEvent");
    q.push(1, 81, 2, 3, 4, 5, u"Gr\u00fc\u00dfe");
    q.push(MsgPair{{1, 84, 0, 0, 0, 0}, "plain"});
    EXPECT_TRUE(q.event().wait(1000));
    MsgPair p;
    EXPECT_EQ(q.pop(p), 81);
    EXPECT_EQ(p.text, "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(p.v[5], 5);
    EXPECT_EQ(q.pop(p), 84);
    p.text = "untouched";
    EXPECT_EQ(q.pop(p), 0);
    EXPECT_EQ(p.text, "untouched");
}

TEST(MsgPairQueue, MessageModeCallsTheNotifier) {
    int calls = 0;
    // With mode 1 and a notifier, push calls the notifier instead of signalling, so the event has
    // nothing to consume.
    msgPairQueue q("OverlayThreadCommandEvent", 1, [&] { return ++calls, 0; });
    q.push(MsgPair{{0, 14, 0, 0, 0, 0}, ""});
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(q.event().tryConsume());
}

// push returns 1 after queuing, calls the notifier each time, and resets the static queueError
// flag set beforehand. pop returns 1 with a record, or 0 when empty while leaving r untouched.
TEST(MainCmdQueue, PushAppendsNotifiesAndClearsTheError) {
    int notified = 0;
    CMainCmdQueue q([&] { return ++notified, 0; }, uniqueLockName());
    CMainCmdQueue::queueError() = true;
    EXPECT_EQ(q.push({1, 5, 1, 2, 3, 4, u"rec"}), 1);
    EXPECT_EQ(q.push({1, 6, 0, 0, 0, 0, u""}), 1);
    EXPECT_EQ(notified, 2);
    EXPECT_FALSE(CMainCmdQueue::queueError());
    EXPECT_EQ(q.size(), 2);
    RecorderCommand r;
    EXPECT_EQ(q.pop(r), 1);
    EXPECT_EQ(r.action, 5);
    EXPECT_EQ(r.text, u"rec");
    EXPECT_EQ(q.pop(r), 1);
    EXPECT_EQ(r.action, 6);
    r.action = 77;
    EXPECT_EQ(q.pop(r), 0);
    EXPECT_EQ(r.action, 77);
}

// The notifier's result decides what happens. kQueueFull is neither logged nor flagged. Any other
// value, such as 1400, is logged at level 2 and sets queueError. Either way push returns 1 and the
// record stays queued.
TEST(MainCmdQueue, NotifierErrorsOtherThanQueueFullAreLogged) {
    struct Case {
        int error;
        bool logged;
    } cases[] = {{CMainCmdQueue::kQueueFull, false}, {1400, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        CMainCmdQueue q([&] { return c.error; }, uniqueLockName());
        const std::string text = "Error posting cmdQueue notification message: " + std::to_string(c.error);
        const std::string before = CLogger::instance().recentLines();
        EXPECT_EQ(q.push({1, 5, 0, 0, 0, 0, u""}), 1);
        EXPECT_EQ(q.size(), 1);
        EXPECT_EQ(CMainCmdQueue::queueError(), c.logged);
        // Comparing the whole ring before and after shows whether push logged anything.
        const bool newLine = CLogger::instance().recentLines() != before;
        EXPECT_EQ(newLine, c.logged);
        if (c.logged) {
            // rfind at position 0 can only match at the start, so this checks that the line begins
            // with level 2.
            EXPECT_EQ(recentLineWith(text).rfind("2 ", 0), 0u) << recentLineWith(text);
        }
    }
}

namespace {
// Pushes while the lock is held elsewhere; expects the time-out result.
void expectTimedOutPush(const std::string& lockName) {
    // Call only while another holder keeps lockName locked. push then waits about kLockWaitMs,
    // with 50 ms of slack, and returns -1. It skips the notifier, sets queueError and logs a
    // level-2 error.
    int notified = 0;
    CMainCmdQueue q([&] { return ++notified, 0; }, lockName);
    CMainCmdQueue::queueError() = false;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(q.push({1, 5, 0, 0, 0, 0, u""}), -1);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(CMainCmdQueue::kLockWaitMs - 50));
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(CMainCmdQueue::queueError());
    const std::string line = recentLineWith(
        "ERROR: Unable to acquire mutex on message queue: push(&data) because of timeout");
    EXPECT_EQ(line.rfind("2 ", 0), 0u) << line;
    // Once the holder is gone, nothing was queued.
    RecorderCommand r;
    r.action = 42;
    int popped = -1;
    // pop is retried while it returns a negative result, up to 20 times, until the holder lets go.
    // A result of 0 then shows the timed-out push queued nothing, and r keeps 42.
    for (int i = 0; i < 20 && popped < 0; ++i) popped = q.pop(r);
    EXPECT_EQ(popped, 0);
    EXPECT_EQ(r.action, 42);
}
}  // namespace

TEST(MainCmdQueue, PushTimesOutWhileAnotherThreadHoldsTheLock) {
    const std::string name = uniqueLockName();
    platform::NamedLock holder(name);
    // The lock is taken with a zero wait before the push. The second thread releases it after 1500
    // ms so the pop loop can finish.
    ASSERT_EQ(holder.lock(0), platform::LockResult::Acquired);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        holder.unlock();
    });
    expectTimedOutPush(name);
    releaser.join();
}

TEST(MainCmdQueue, PushTimesOutWhileAnotherProcessHoldsTheLock) {
    const std::string name = uniqueLockName();
    // A forked child takes the lock by name, so the test shows the lock holds across processes.
    // The pipe reports whether the child got it, and the parent pushes only once the lock is held.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::NamedLock held(name);
        char ok = held.lock(0) == platform::LockResult::Acquired ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        // The child holds the lock for 1500 ms, then _exit ends it without running cleanup for the
        // state copied from the parent.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    // A child that dies before writing leaves read returning 0, so the assertion fails instead of
    // blocking.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, '1');
    expectTimedOutPush(name);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child must have ended through exit rather than a signal.
    EXPECT_TRUE(WIFEXITED(status));
}
