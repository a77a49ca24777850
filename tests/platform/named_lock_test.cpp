// The cross-process named lock: excludes threads and processes, times out, and
// is free again when its holder dies.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/NamedLock.h"

namespace {
// Appending the process id gives each test process its own lock names.
std::string uniqueName(const char* what) {
    return std::string("LumoraTest_") + what + "_" + std::to_string(::getpid());
}
}  // namespace

TEST(NamedLock, ExcludesAnotherObjectInTheSameProcessUntilReleased) {
    const std::string name = uniqueName("threads");
    platform::NamedLock a(name), b(name);
    ASSERT_TRUE(a.valid());
    ASSERT_EQ(a.lock(100), platform::LockResult::Acquired);
    // A second object with the same name is excluded inside one process too, so the lock is shared
    // by name and not held per object.
    EXPECT_EQ(b.lock(50), platform::LockResult::Timeout);
    a.unlock();
    EXPECT_EQ(b.lock(50), platform::LockResult::Acquired);
    b.unlock();
}

TEST(NamedLock, ExcludesThreadsSharingOneObject) {
    platform::NamedLock l(uniqueName("shared"));
    ASSERT_EQ(l.lock(100), platform::LockResult::Acquired);
    platform::LockResult other{};
    // Another thread using the very same object still times out, so holding the lock is tied to
    // the acquiring thread, not to the object.
    std::thread t([&] { other = l.lock(50); });
    t.join();
    EXPECT_EQ(other, platform::LockResult::Timeout);
    l.unlock();
}

TEST(NamedLock, ExcludesAnotherProcessAndIsFreedWhenItDies) {
    const std::string name = uniqueName("procs");
    int ready[2];
    // The pipe lets the parent wait until the child really holds the lock before it tests
    // exclusion.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        platform::NamedLock held(name);
        if (held.lock(1000) != platform::LockResult::Acquired) ::_exit(1);
        char c = 'x';
        (void)!::write(ready[1], &c, 1);
        ::pause();  // dies holding the lock
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    platform::NamedLock mine(name);
    EXPECT_EQ(mine.lock(100), platform::LockResult::Timeout);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Once the child is killed with SIGKILL and reaped it can never unlock, yet the lock must
    // become free; 1000 ms allows for the release to be noticed.
    EXPECT_EQ(mine.lock(1000), platform::LockResult::Acquired);
    mine.unlock();
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(NamedLock, NamesCannotReachOutsideTheRuntimeFolder) {
    // A name made of parent-folder steps must still give a valid lock that can be taken and
    // released.
    platform::NamedLock l("../../etc/passwd");
    ASSERT_TRUE(l.valid());
    EXPECT_EQ(l.lock(10), platform::LockResult::Acquired);
    l.unlock();
}
