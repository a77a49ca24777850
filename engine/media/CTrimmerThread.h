#pragma once
// One trim of a recording into the work file, on a thread of its own: the stretch from
// the start mark to the next key frame is re-encoded into the trim segment file, the
// rest is copied. Reports 97 when done, 21 with P2 2 and the error text when not.
#include <atomic>
#include <string>
#include <memory>

#include "common/WorkerThread.h"

class CTrimmerThread {
public:
    struct Job {
        std::string recording;  // the file to trim
        int startMs = 0;
        int endMs = 0;
        std::string target;     // the work file the result replaces
        std::string segment;    // the re-encoded start segment (trimTemp.flv)
    };

    explicit CTrimmerThread(Job job);
    virtual ~CTrimmerThread();  // waits for the thread to end
    CTrimmerThread(const CTrimmerThread&) = delete;
    CTrimmerThread& operator=(const CTrimmerThread&) = delete;

    // Starts the thread; returns at once.
    void start();
    // The trim body on the calling thread: messages and usage count included.
    virtual void run();
    // Waits up to timeoutMs for the thread; false when it is still running.
    bool join(int timeoutMs);
    bool finished() const { return done_; }

    // The text of a failed trim, empty after success (valid once finished).
    const std::string& errorText() const { return error_; }

private:
    void body();

    Job job_;
    std::unique_ptr<WorkerThread> thread_;
    std::atomic<bool> done_{false};
    std::string error_;
};
