#include "platform/NamedLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/Folders.h"

namespace platform {

struct NamedLock::Impl {
    // Polled rather than waited on with a time-out: std::timed_mutex's timed wait uses
    // pthread_mutex_clocklock, which ThreadSanitizer does not see, so it would take
    // every later unlock for a misuse.
    std::mutex local;
    int fd = -1;
};

namespace {
// A name is a label, never a path: keep only harmless characters.
std::string fileNameFor(const std::string& name) {
    std::string out;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        out += ok ? c : '_';
    }
    return out.empty() ? "_" : out;
}
// How often a contended flock is retried; short against the 100 ms waits callers use.
constexpr auto kRetryStep = std::chrono::milliseconds(2);
}  // namespace

NamedLock::NamedLock(const std::string& name) : impl_(std::make_unique<Impl>()), name_(name) {
    std::string path = runtimeDir() + "/" + fileNameFor(name) + ".lock";
    impl_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl_->fd < 0) lastError_ = errno;
}

NamedLock::~NamedLock() {
    if (impl_->fd >= 0) ::close(impl_->fd);
}

bool NamedLock::valid() const { return impl_->fd >= 0; }

LockResult NamedLock::lock(int timeoutMs) {
    if (impl_->fd < 0) return LockResult::Failed;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    if (timeoutMs < 0)
        impl_->local.lock();
    else
        while (!impl_->local.try_lock()) {
            if (clock::now() >= deadline) return LockResult::Timeout;
            std::this_thread::sleep_for(kRetryStep);
        }
    for (;;) {
        if (::flock(impl_->fd, LOCK_EX | LOCK_NB) == 0) return LockResult::Acquired;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            lastError_ = errno;
            impl_->local.unlock();
            return LockResult::Failed;
        }
        if (timeoutMs >= 0 && clock::now() >= deadline) {
            impl_->local.unlock();
            return LockResult::Timeout;
        }
        std::this_thread::sleep_for(kRetryStep);
    }
}

void NamedLock::unlock() {
    ::flock(impl_->fd, LOCK_UN);
    impl_->local.unlock();
}

}  // namespace platform
