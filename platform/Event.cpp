#include "platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace platform {

namespace {
// Reads the counter of an eventfd or timerfd; false when there was nothing.
bool drainFd(int fd) {
    std::uint64_t v = 0;
    for (;;) {
        ssize_t n = ::read(fd, &v, sizeof v);
        if (n == static_cast<ssize_t>(sizeof v)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}
}  // namespace

Event::Event(std::string name) : name_(std::move(name)) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd " + name_);
}

Event::~Event() {
    if (fd_ >= 0) ::close(fd_);
}

void Event::set() {
    std::uint64_t one = 1;
    // Only fails when the counter would overflow, which still leaves it signalled.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

bool Event::tryConsume() { return drainFd(fd_); }

bool Event::wait(int timeoutMs) {
    Waitable w{fd_, true};
    return waitAny(&w, 1, timeoutMs) == 0;
}

int waitAny(std::initializer_list<Waitable> sources, int timeoutMs) {
    return waitAny(sources.begin(), sources.size(), timeoutMs);
}

int waitAny(const Waitable* sources, std::size_t count, int timeoutMs) {
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) fds[i] = {sources[i].fd, POLLIN, 0};
    // Another waiter may consume a signal between poll and read; then wait again
    // for the rest of the time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        int n = ::poll(fds.data(), fds.size(), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        if (n == 0) return kWaitTimeout;
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].revents & POLLNVAL) return kWaitFailed;
            if (!sources[i].consume) return static_cast<int>(i);
            if (drainFd(sources[i].fd)) return static_cast<int>(i);
        }
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
    }
}

}  // namespace platform
