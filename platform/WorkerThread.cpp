/*
 * Runs a named body on its own std::thread and lets the owner wait for it with a time-out. The
 * thread and its owner share a Done record through a shared pointer. So the thread can still set
 * its finished flag and event after the WorkerThread is destroyed and the thread detached.
 * Exceptions leaving the body go to a process-wide failure sink, standard error by default.
 * tryJoin waits on the event and joins only once the body has ended.
 */
#include "platform/WorkerThread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "platform/Event.h"

namespace platform {

namespace {

void toStandardError(const std::string& threadName) {
    std::string what = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "%s - unexpected exception: %s\n", threadName.c_str(), what.c_str());
}

std::atomic<WorkerThread::FailureSink> gFailureSink{&toStandardError};

}  // namespace

struct WorkerThread::Done {
    std::atomic<bool> finished{false};
    Event event;
};

void WorkerThread::setFailureSink(FailureSink sink) {
    gFailureSink.store(sink ? sink : &toStandardError);
}

WorkerThread::WorkerThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Done>()) {
    // The lambda captures its own copies of done, body and name, never this, so it stays valid
    // after the object is gone.
    thread_ = std::thread([done = done_, body = std::move(body), name = name_] {
        // The kernel keeps 15 characters of a thread name.
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
            body();
        } catch (...) {
            try {
                gFailureSink.load()(name);
            } catch (...) {
                // Nothing is left to tell; the thread still ends the normal way.
            }
        }
        done->finished.store(true);
        done->event.set();
    });
    id_ = thread_.get_id();
}

WorkerThread::~WorkerThread() {
    if (thread_.joinable()) thread_.detach();
}

bool WorkerThread::tryJoin(int timeoutMs) {
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) return false;  // never itself
    if (timeoutMs < 0) {
        thread_.join();
        return true;
    }
    // finished is read again after the wait, so a body that ended just as the time-out ran out is
    // still joined.
    if (!done_->finished.load() && !done_->event.wait(timeoutMs) && !done_->finished.load())
        return false;
    thread_.join();
    return true;
}

bool WorkerThread::isRunning() const {
    return thread_.joinable() && !done_->finished.load();
}

}  // namespace platform
