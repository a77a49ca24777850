#pragma once
// The capture stage's own thread: reads filled blocks from the capture stream and
// puts a copy of each into the sound queue. Ends on a stop request, or by itself
// when the stream fails (the sound server went away); the failure stays readable.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/WorkerThread.h"
#include "platform/AudioCapture.h"

class CwaveQueue;

class waveRecorderThread {
public:
    waveRecorderThread() = default;
    ~waveRecorderThread();  // requests stop and joins
    waveRecorderThread(const waveRecorderThread&) = delete;
    waveRecorderThread& operator=(const waveRecorderThread&) = delete;

    // Starts the thread; it waits for init() before it reads.
    void start();
    // Hands over the queue to fill, the block size and the open capture stream.
    void init(CwaveQueue* queue, unsigned bufferSize, platform::AudioCapture* capture);
    // Capture is ending: the loop stops once the stream has nothing more to give.
    void setStopping() { stopping_ = true; }
    // Asks the loop to end (the wave-in close message); does not wait.
    void requestStop();
    // Waits up to timeoutMs for the loop to end; true when it has ended.
    bool join(int timeoutMs);

    void run();

    bool started() const { return started_; }
    bool running() const { return running_; }
    bool exited() const { return exited_; }
    bool stopping() const { return stopping_; }
    // The thread ended because the stream failed; errorText() says why.
    bool failed() const { return failed_; }
    std::string errorText() const;
    unsigned errorNumber() const { return errorNumber_; }
    unsigned long threadId() const { return threadId_; }

private:
    std::unique_ptr<WorkerThread> thread_;
    mutable std::mutex mutex_;  // guards the hand-over from init() and errorText_
    std::condition_variable cv_;  // wakes the loop for init() and requestStop()
    CwaveQueue* queue_ = nullptr;
    unsigned bufferSize_ = 0;
    platform::AudioCapture* capture_ = nullptr;
    std::string errorText_;
    std::atomic<unsigned long> threadId_{0};
    std::atomic<unsigned> errorNumber_{0};
    std::atomic<bool> started_{false}, running_{false}, exited_{false}, stopping_{false},
        stopRequested_{false}, initialised_{false}, failed_{false};
};
