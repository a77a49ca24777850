/*
 * Plays blocks on a worker thread: play() appends them to a mutex-guarded deque, and run() pops
 * them in order and writes each to the stream, draining after a block marked last. One condition
 * variable serves three waits: run() waiting for work, waitIdle() waiting for an empty deque with
 * no write in progress, and the exit signal.
 */
#include "engine/media/CWavePlayerThread.h"

#include <chrono>

#include "common/log/Log.h"
#include "engine/media/WaveResult.h"
#include "platform/Folders.h"

CWavePlayerThread::CWavePlayerThread(platform::AudioPlayback& playback) : playback_(playback) {}

CWavePlayerThread::~CWavePlayerThread() {
    // Stop comes first so a loop parked in its wait or in a write can leave before the join.
    requestStop();
    if (thread_) thread_->tryJoin(-1);
}

void CWavePlayerThread::start() {
    // A thread that is still running is kept, and start() does nothing.
    if (thread_ && !thread_->tryJoin(0)) return;
    running_ = true;
    thread_ = std::make_unique<WorkerThread>("Wave Player", [this] { run(); });
}

void CWavePlayerThread::play(std::vector<std::uint8_t> block, bool, bool last) {
    {
        std::lock_guard lk(mutex_);
        // After requestStop() new blocks are dropped, so nothing is queued behind the clearing.
        if (stopRequested_) return;
        items_.push_back(Item{std::move(block), last});
    }
    ++queued_;
    cv_.notify_all();
}

bool CWavePlayerThread::waitIdle(int timeoutMs) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                        [this] { return (items_.empty() && !busy_) || exited_; });
}

void CWavePlayerThread::requestStop() {
    {
        std::lock_guard lk(mutex_);
        stopRequested_ = true;
        items_.clear();
    }
    cv_.notify_all();
    // The stream is woken too, for a write that is waiting on it.
    playback_.wake();
}

bool CWavePlayerThread::join(int timeoutMs) { return !thread_ || thread_->tryJoin(timeoutMs); }

void CWavePlayerThread::run() {
    threadId_ = platform::currentThreadNumber();
    started_ = true;
    bool broken = false;  // the output failed: later blocks are only freed
    try {
        for (;;) {
            Item item;
            {
                std::unique_lock lk(mutex_);
                // Cleared and signalled before each wait, so waitIdle() sees idle only once the
                // previous block and its drain are done.
                busy_ = false;
                cv_.notify_all();
                cv_.wait(lk, [this] { return stopRequested_ || !items_.empty(); });
                if (stopRequested_) break;
                item = std::move(items_.front());
                items_.pop_front();
                busy_ = true;
            }
            // After an output failure, blocks are still popped so the deque empties and waitIdle()
            // can return, but they are only freed.
            if (broken) continue;
            platform::AudioStatus s = playback_.write(item.data.data(), item.data.size());
            if (!s.ok()) {
                waveReport(s, " (y)");
                broken = true;
                continue;
            }
            ++played_;
            // After the last block, let the server play out what it holds.
            if (item.last) waveReport(playback_.drain(), " (y)");
        }
    } catch (const std::exception& e) {
        logLine(2, std::string("CWavePlayerThread::run - ") + e.what());
    }
    {
        std::lock_guard lk(mutex_);
        busy_ = false;
        items_.clear();
    }
    running_ = false;
    exited_ = true;
    cv_.notify_all();
    logLine(5, "Exiting from CWavePlayerThread");
}
