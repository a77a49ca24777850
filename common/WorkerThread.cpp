/*
 * Runs a named body on its own thread and lets the owner wait for it with a timeout. The thread
 * and the object share a completion flag and event through a shared pointer, so both stay valid
 * whichever side ends first.
 */
#include "common/WorkerThread.h"

#include <pthread.h>

#include <atomic>

#include "common/ExceptionText.h"
#include "common/log/Log.h"
#include "platform/Event.h"

struct WorkerThread::Done {
    std::atomic<bool> finished{false};
    platform::Event event;
};

WorkerThread::WorkerThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Done>()) {
    thread_ = std::thread([done = done_, body = std::move(body), name = name_] {
        // The kernel keeps 15 characters of a thread name.
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
            body();
        } catch (...) {
            logLine(2, name + " - unexpected exception: " + exceptionText());
        }
        done->finished.store(true);
        done->event.set();
    });
    id_ = thread_.get_id();
}

WorkerThread::~WorkerThread() {
    // A worker never joined is detached, since destroying a joinable std::thread terminates the
    // program.
    if (thread_.joinable()) thread_.detach();
}

bool WorkerThread::tryJoin(int timeoutMs) {
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) return false;  // never itself
    if (timeoutMs < 0) {
        thread_.join();
        return true;
    }
    // The flag is read again after a timed-out wait, in case the body ended right at the deadline.
    if (!done_->finished.load() && !done_->event.wait(timeoutMs) && !done_->finished.load())
        return false;
    thread_.join();
    return true;
}

bool WorkerThread::isRunning() const {
    return thread_.joinable() && !done_->finished.load();
}
