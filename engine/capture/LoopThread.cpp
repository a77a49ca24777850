/*
 * Runs a body on a named thread and records when it finishes, so a stop can wait a bounded time
 * and then give up on the thread.
 */
#include "engine/capture/LoopThread.h"

#include <pthread.h>

#include <atomic>

#include "common/log/Log.h"
#include "platform/Event.h"

struct LoopThread::Done {
    std::atomic<bool> finished{false};
    platform::Event event;
};

LoopThread::LoopThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Done>()) {
    // The thread keeps its own reference to done_, so a detached thread can still signal after
    // this object is gone.
    thread_ = std::thread([done = done_, body = std::move(body), name = name_] {
        // The kernel keeps 15 characters of a thread name.
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
            body();
        } catch (...) {
            logLine(2, name + " - unexpected exception");
        }
        done->finished.store(true);
        done->event.set();
    });
    id_ = thread_.get_id();
}

LoopThread::~LoopThread() {
    // A thread that was never joined is left to finish on its own.
    if (thread_.joinable()) thread_.detach();
}

bool LoopThread::tryJoin(int timeoutMs) {
    if (!thread_.joinable()) return true;
    // finished is read again after a timed-out wait, in case the body ended just as the wait ran
    // out.
    if (!done_->finished.load() && !done_->event.wait(timeoutMs) && !done_->finished.load())
        return false;
    thread_.join();
    return true;
}

bool LoopThread::isRunning() const {
    return thread_.joinable() && !done_->finished.load();
}
