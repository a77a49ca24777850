#pragma once
// The playback stage's own thread: takes the blocks handed to it, in order, writes
// them to the playback stream (waiting while the server's buffer is full) and frees
// each block once the server has it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/WorkerThread.h"
#include "platform/AudioPlayback.h"

class CWavePlayerThread {
public:
    explicit CWavePlayerThread(platform::AudioPlayback& playback);
    virtual ~CWavePlayerThread();  // requests stop and joins
    CWavePlayerThread(const CWavePlayerThread&) = delete;
    CWavePlayerThread& operator=(const CWavePlayerThread&) = delete;

    void start();
    virtual void run();

    // Takes ownership of one block. last: play out everything once it is written.
    void play(std::vector<std::uint8_t> block, bool first, bool last);
    // Waits up to timeoutMs until every block handed over has been written (and the
    // last one played out); true when idle.
    bool waitIdle(int timeoutMs);
    // Drops blocks not yet written and ends the loop (the stop message).
    void requestStop();
    bool join(int timeoutMs);

    bool started() const { return started_; }
    bool running() const { return running_; }
    bool exited() const { return exited_; }
    unsigned long threadId() const { return threadId_; }
    // Blocks handed over and blocks whose bytes reached the server.
    unsigned blocksQueued() const { return queued_; }
    unsigned blocksPlayed() const { return played_; }

private:
    struct Item {
        std::vector<std::uint8_t> data;
        bool last = false;
    };

    platform::AudioPlayback& playback_;
    std::unique_ptr<WorkerThread> thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    std::atomic<unsigned long> threadId_{0};
    std::atomic<unsigned> queued_{0}, played_{0};
    bool busy_ = false;  // a block is being written; guarded by mutex_
    std::atomic<bool> started_{false}, running_{false}, exited_{false}, stopRequested_{false};
};
