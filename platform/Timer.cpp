/*
 * Wraps a non-blocking, close-on-exec timerfd on the monotonic clock. Arming, once or
 * periodically, first drains any pending expiration count, so a later wait reflects only the new
 * setting. Disarming drains it after stopping. wait() hands the descriptor to waitAny, as an Event
 * would.
 */
#include "platform/Timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {

namespace {
timespec toTimespec(long long ms) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ms / 1000);
    // 1500 ms gives 1 s and 500000000 ns.
    t.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return t;
}
}  // namespace

Timer::Timer() {
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

Timer::~Timer() {
    if (fd_ >= 0) ::close(fd_);
}

bool Timer::armOnce(long long dueMs) {
    itimerspec spec{};
    // A zero value would disarm the timer; fire as soon as possible instead.
    spec.it_value = toTimespec(dueMs > 0 ? dueMs : 0);
    if (dueMs <= 0) spec.it_value.tv_nsec = 1;
    consume();
    return ::timerfd_settime(fd_, 0, &spec, nullptr) == 0;
}

bool Timer::armPeriodic(long long periodMs) {
    if (periodMs <= 0) {
        errno = EINVAL;
        return false;
    }
    itimerspec spec{};
    spec.it_value = toTimespec(periodMs);
    spec.it_interval = toTimespec(periodMs);
    consume();
    return ::timerfd_settime(fd_, 0, &spec, nullptr) == 0;
}

void Timer::disarm() {
    itimerspec spec{};
    ::timerfd_settime(fd_, 0, &spec, nullptr);
    consume();
}

unsigned long long Timer::consume() {
    std::uint64_t n = 0;
    for (;;) {
        ssize_t r = ::read(fd_, &n, sizeof n);
        // A successful read yields the 8-byte expiration count. On this non-blocking descriptor, a
        // read with nothing expired fails, and so does any other failure; both give 0.
        if (r == static_cast<ssize_t>(sizeof n)) return n;
        if (r < 0 && errno == EINTR) continue;
        return 0;
    }
}

bool Timer::wait(int timeoutMs) {
    Waitable w{fd_, true};
    return waitAny(&w, 1, timeoutMs) == 0;
}

}  // namespace platform
