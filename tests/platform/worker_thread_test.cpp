// The worker thread primitive: joins that wait on the body's end (with and without a
// limit), abandoning a body that overruns, and a stray exception reported by name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Event.h"
#include "platform/WorkerThread.h"

using namespace std::chrono;
using platform::WorkerThread;

namespace {

TEST(WorkerThread, TimedJoinReturnsAsSoonAsTheBodyEnds) {
    auto release = std::make_shared<platform::Event>();
    WorkerThread t("test worker", [release] { release->wait(-1); });
    EXPECT_TRUE(t.isRunning());
    EXPECT_FALSE(t.tryJoin(50)) << "the body is still waiting";
    EXPECT_TRUE(t.isRunning());

    release->set();
    const auto t0 = steady_clock::now();
    EXPECT_TRUE(t.tryJoin(60000));
    // Woken by the body's end, not by the time-out: far below the limit even on a
    // loaded machine.
    EXPECT_LT(steady_clock::now() - t0, seconds(30));
    EXPECT_FALSE(t.isRunning());
    EXPECT_TRUE(t.tryJoin(0)) << "joining again is harmless";
}

TEST(WorkerThread, JoinWithoutLimitAndZeroWaitOnAnEndedBody) {
    std::atomic<int> ran{0};
    {
        WorkerThread t("test worker", [&] { ran = 1; });
        EXPECT_TRUE(t.tryJoin(-1));
        EXPECT_EQ(ran.load(), 1);
    }
    WorkerThread quick("test worker", [] {});
    // A body that has ended is joined by a zero wait, however late the join comes.
    for (int i = 0; i < 1000 && quick.isRunning(); ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(quick.tryJoin(0));
}

TEST(WorkerThread, AnOverrunningBodyIsAbandonedAndEndsOnItsOwn) {
    // Everything the body touches is its own (shared), as for every abandonable worker.
    auto release = std::make_shared<platform::Event>();
    auto ended = std::make_shared<platform::Event>();
    {
        WorkerThread t("test worker", [release, ended] {
            release->wait(-1);
            ended->set();
        });
        EXPECT_FALSE(t.tryJoin(20));
    }  // abandoned: the destructor neither blocks nor ends the process
    release->set();
    EXPECT_TRUE(ended->wait(60000)) << "the abandoned body still ran to its end";
}

std::string gReported;
platform::Event* gReportedEvent = nullptr;

TEST(WorkerThread, AnExceptionLeavingTheBodyGoesToTheSinkWithTheThreadsName) {
    platform::Event reported;
    gReportedEvent = &reported;
    WorkerThread::setFailureSink([](const std::string& name) {
        try {
            throw;
        } catch (const std::exception& e) {
            gReported = name + ": " + e.what();
        }
        gReportedEvent->set();
    });
    WorkerThread t("Failing Worker", [] { throw std::runtime_error("broken pipe"); });
    EXPECT_TRUE(t.tryJoin(60000)) << "the thread still ends the normal way";
    ASSERT_TRUE(reported.wait(0));
    EXPECT_EQ(gReported, "Failing Worker: broken pipe");
    WorkerThread::setFailureSink(nullptr);  // back to standard error
}

TEST(WorkerThread, NeverJoinsItself) {
    std::unique_ptr<WorkerThread> t;
    std::atomic<int> result{-1};
    platform::Event started;
    t = std::make_unique<WorkerThread>("test worker", [&] {
        started.wait(-1);
        result = t->tryJoin(1000) ? 1 : 0;
    });
    started.set();
    EXPECT_TRUE(t->tryJoin(-1));
    EXPECT_EQ(result.load(), 0);
}

}  // namespace
