#pragma once
// The thread of a capture loop: named, waited for with a time-out, and abandoned
// (never killed) when it does not end in time. The body must own, through
// shared pointers, everything it touches, because an abandoned body may outlive
// the object that started it.
#include <functional>
#include <memory>
#include <string>
#include <thread>

class LoopThread {
public:
    // Starts body on a new thread at once.
    LoopThread(std::string name, std::function<void()> body);
    // Abandons the thread if it was not joined.
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Waits up to timeoutMs for the body to end; true once it has ended and the
    // thread is joined.
    bool tryJoin(int timeoutMs);
    bool isRunning() const;
    const std::string& name() const { return name_; }
    std::thread::id id() const { return id_; }

private:
    struct Done;
    std::string name_;
    std::shared_ptr<Done> done_;
    std::thread thread_;
    std::thread::id id_;
};
