#pragma once
// Auto-reset event and wait-any: the wake-up primitive under every queue and timer.
#include <chrono>
#include <initializer_list>
#include <string>

namespace platform {

// Auto-reset, initially unset. set() may be called from any thread; a successful
// wait consumes the signal, so several set() calls before a wait wake it once.
class Event {
public:
    explicit Event(std::string name = {});
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    // True when signalled within the time-out (negative waits forever).
    bool wait(int timeoutMs);
    // Clears a pending signal without waiting; true if there was one.
    bool tryConsume();
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

private:
    int fd_ = -1;
    std::string name_;
};

// Anything waitAny can watch: a readable fd and how to consume its signal.
struct Waitable {
    int fd;
    // Resets the source after it fired (read the eventfd/timerfd counter).
    // Sources that must stay readable (sockets, X connection) pass false.
    bool consume = true;
};

constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;

// Waits until one source is readable or the time-out passes (negative: forever).
// Returns the index of the first ready source (consuming it when asked),
// kWaitTimeout, or kWaitFailed. Only the returned source is consumed, so the
// others stay signalled for the next wait.
int waitAny(std::initializer_list<Waitable> sources, int timeoutMs);
int waitAny(const Waitable* sources, std::size_t count, int timeoutMs);

}  // namespace platform
