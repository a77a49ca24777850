// The recording session's lock: a thread waiting for it (the encoder that ended by
// itself) gets it the moment it is free, and gives up the moment a stop begins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/media/SessionLock.h"

using namespace std::chrono;

namespace {

// The waiter's outcome: -1 still waiting, 0 gave up, 1 got the lock.
struct Waiter {
    SessionLock& lock;
    std::atomic<int> outcome{-1};
    std::thread thread;
    explicit Waiter(SessionLock& l) : lock(l) {
        thread = std::thread([this] {
            if (lock.lockUnlessStopping()) {
                outcome = 1;
                lock.unlock();
            } else {
                outcome = 0;
            }
        });
    }
    ~Waiter() { thread.join(); }
    bool settled(int within) {
        const auto until = steady_clock::now() + milliseconds(within);
        while (outcome.load() < 0 && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
        return outcome.load() >= 0;
    }
};

TEST(SessionLock, AWaiterGetsTheLockWhenTheHolderLetsGo) {
    SessionLock lock;
    lock.lock();
    Waiter w(lock);
    EXPECT_FALSE(w.settled(50)) << "the lock is held";
    lock.unlock();
    ASSERT_TRUE(w.settled(30000));
    EXPECT_EQ(w.outcome.load(), 1);
}

TEST(SessionLock, AWaiterGivesUpWhenAStopBeginsWhileTheLockIsHeld) {
    SessionLock lock;
    lock.lock();
    Waiter w(lock);
    EXPECT_FALSE(w.settled(50));
    // The stop's own order: flag first, then it takes (here: already holds) the lock
    // and waits for the encoder thread, which must not wait for the lock.
    lock.setStopping(true);
    ASSERT_TRUE(w.settled(30000)) << "the waiter must wake on the stop, not on the lock";
    EXPECT_EQ(w.outcome.load(), 0);
    lock.setStopping(false);
    lock.unlock();
}

TEST(SessionLock, NoWaiterEntersDuringAStopAndTheLockWorksAfterIt) {
    SessionLock lock;
    lock.setStopping(true);
    EXPECT_FALSE(lock.lockUnlessStopping());
    EXPECT_TRUE(lock.stopping());
    {
        std::lock_guard lk(lock);  // the stop itself still takes the lock
    }
    lock.setStopping(false);
    ASSERT_TRUE(lock.lockUnlessStopping());
    lock.unlock();
}

}  // namespace
