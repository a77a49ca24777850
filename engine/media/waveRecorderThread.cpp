/*
 * Runs the capture loop on its own worker thread. start() creates the thread, which waits on the
 * condition variable until init() hands over the queue, block size and capture stream, or until a
 * stop request comes first. Each filled block is copied, padded with zeros and pushed to the
 * queue. A failed read records its text and number, logs them and ends the loop, while
 * requestStop() wakes both the condition variable and the capture stream.
 */
#include "engine/media/waveRecorderThread.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/log/Log.h"
#include "engine/media/CwaveQueue.h"
#include "engine/media/WaveResult.h"
#include "platform/Folders.h"

// Stop comes before the join: a loop still waiting for init() or blocked in a read would otherwise
// never return, and the destructor would wait for ever.
waveRecorderThread::~waveRecorderThread() {
    requestStop();
    if (thread_) thread_->tryJoin(-1);
}

void waveRecorderThread::start() {
    // A thread that has not ended within 0 ms is still running, so a second start() does nothing;
    // a thread that has ended is replaced.
    if (thread_ && !thread_->tryJoin(0)) return;
    // Set before the thread exists, so running() is already true when start() returns.
    running_ = true;
    thread_ = std::make_unique<WorkerThread>("Wave Recorder", [this] { run(); });
}

void waveRecorderThread::init(CwaveQueue* queue, unsigned bufferSize,
                              platform::AudioCapture* capture) {
    {
        std::lock_guard lk(mutex_);
        queue_ = queue;
        bufferSize_ = bufferSize;
        capture_ = capture;
        initialised_ = true;
    }
    // Notified after the lock is released; the loop rechecks initialised_ under the mutex, so a
    // notify sent before it starts waiting is not lost.
    cv_.notify_all();
    logLine(5, "Recorder thread init: handle=" + std::to_string(reinterpret_cast<std::uintptr_t>(capture)) +
                   "; buffersize=" + std::to_string(bufferSize));
}

void waveRecorderThread::requestStop() {
    {
        std::lock_guard lk(mutex_);
        stopRequested_ = true;
    }
    cv_.notify_all();
    // The capture pointer is only read here while the owner keeps the stream alive
    // (it joins this thread before closing the stream).
    platform::AudioCapture* c = nullptr;
    {
        std::lock_guard lk(mutex_);
        c = capture_;
    }
    // Only the capture stream can end a blocked readBlock; the loop then gets neither Block nor
    // Failed and breaks on stopRequested_.
    if (c) c->wake();
}

bool waveRecorderThread::join(int timeoutMs) { return !thread_ || thread_->tryJoin(timeoutMs); }

std::string waveRecorderThread::errorText() const {
    std::lock_guard lk(mutex_);
    return errorText_;
}

void waveRecorderThread::run() {
    threadId_ = platform::currentThreadNumber();
    started_ = true;
    try {
        // The stream is handed over once the device is open.
        {
            std::unique_lock lk(mutex_);
            // A stop before init() also ends the wait; initialised_ stays false and the read loop
            // is skipped.
            cv_.wait(lk, [this] { return initialised_ || stopRequested_; });
        }
        // A zero block size or a missing queue or stream ends the thread at once, without setting
        // failed_.
        if (initialised_ && capture_ && queue_ && bufferSize_ > 0) {
            // One buffer is reused for every read; each queue item gets its own copy of it.
            std::vector<std::uint8_t> buffer(bufferSize_);
            for (;;) {
                std::size_t recorded = 0;
                std::int64_t captured = 0;
                const auto r = capture_->readBlock(buffer.data(), buffer.size(), recorded, captured);
                if (r == platform::AudioCapture::Read::Block) {
                    // A block with nothing recorded pushes no item.
                    if (recorded == 0) continue;
                    try {
                        // The whole buffer travels, as the consumer expects full blocks;
                        // a short last block is padded with silence.
                        _waveData item;
                        item.data = buffer;
                        std::fill(item.data.begin() + static_cast<std::ptrdiff_t>(recorded),
                                  item.data.end(), 0);
                        item.capacity = bufferSize_;
                        item.recorded = static_cast<unsigned>(recorded);
                        item.capturedMicros = captured;
                        queue_->push(item);
                    } catch (const std::exception&) {
                        // A failed push loses only this block; the loop carries on reading.
                        logLine(4, "Invalid message or handle in waveRecorderThread");
                    }
                    continue;
                }
                if (r == platform::AudioCapture::Read::Failed) {
                    const platform::AudioStatus s = capture_->lastStatus();
                    // A failed read whose status still reads ok is recorded as 6.
                    const unsigned number = s.ok() ? 6u : s.number();
                    {
                        std::lock_guard lk(mutex_);
                        errorText_ = waveResultText(number);
                    }
                    errorNumber_ = number;
                    logLine(2, "waveRecorderThread - capture ended: " + waveResultText(number));
                    if (!s.detail.empty()) logLine(5, "Sound server: " + s.detail);
                    // Last: whoever sees the failure finds its reason already logged.
                    failed_ = true;
                    break;
                }
                // Woken: the close request ends the loop; anything else was a nudge.
                if (stopRequested_) break;
            }
        }
    } catch (const std::exception&) {
        logLine(4, "Invalid message or handle in waveRecorderThread");
    }
    // running_ is cleared before exited_ is set, so anyone who sees exited() also sees running()
    // false.
    running_ = false;
    exited_ = true;
    logLine(5, "Exiting from waveRecorderThread");
}
