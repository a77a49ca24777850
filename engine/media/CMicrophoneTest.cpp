#include "engine/media/CMicrophoneTest.h"

#include <chrono>

#include "common/log/Log.h"
#include "engine/media/CWaveAudioMgr.h"

struct CMicrophoneTest::Job {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread thread;
};

namespace {

// Sleeps in short slices so that an engine shutting down is not kept waiting.
// False when cut short.
bool sleepFor(int ms, const std::atomic<bool>* stop) {
    constexpr auto kSlice = std::chrono::milliseconds(10);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stop && *stop) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kSlice, until - std::chrono::steady_clock::now()));
    }
    return !(stop && *stop);
}

}  // namespace

CMicrophoneTest::~CMicrophoneTest() {
    std::lock_guard lk(mutex_);
    for (auto& j : jobs_) j->stop = true;
    for (auto& j : jobs_)
        if (j->thread.joinable()) j->thread.join();
    jobs_.clear();
}

int CMicrophoneTest::runTest(const Params& p, const std::atomic<bool>* stop) {
    CWaveAudioMgr wam;
    if (wam.selectDevice(p.device) != 1) return -1;
    if (wam.StartRecording(0, p.volume) != 1) return -1;
    const bool recorded = sleepFor(p.milliseconds, stop);
    // Without discarding: the captured blocks are what we play back.
    wam.close(false);
    if (!recorded || !sleepFor(p.pauseMs, stop)) return 0;

    wam.startPlayback();
    int played = 0;
    std::vector<std::uint8_t> block;
    unsigned capacity = 0, bytes = 0;
    bool first = true;
    while (wam.take(block, capacity, bytes) == 1) {
        const bool last = wam.queued() == 0;
        wam.playBlock(std::move(block), first, last);
        first = false;
        ++played;
    }
    wam.discard();
    // The sound plays meanwhile; as long as it took to record.
    sleepFor(p.milliseconds, stop);
    wam.stopPlayback();
    return played;
}

void CMicrophoneTest::start(int device, int milliseconds, int volume) {
    // The time comes from the client: a negative or huge value must not make the
    // engine record (and hold in memory) without end.
    if (milliseconds < 0 || milliseconds > kMaxRecordMs) {
        logLine(2, "CMicrophoneTest::start - recording time out of range: " +
                       std::to_string(milliseconds) + " ms");
        return;
    }
    reap();
    auto job = std::make_shared<Job>();
    const Params params{device, milliseconds, kPauseMs, volume};
    job->thread = std::thread([job, params] {
        try {
            runTest(params, &job->stop);
        } catch (...) {
            logLine(2, "Unknown exception while testing mike");
        }
        job->done = true;
    });
    std::lock_guard lk(mutex_);
    jobs_.push_back(std::move(job));
}

void CMicrophoneTest::reap() {
    std::lock_guard lk(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if ((*it)->done) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

bool CMicrophoneTest::waitAll(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (running() == 0) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int CMicrophoneTest::running() {
    reap();
    std::lock_guard lk(mutex_);
    return static_cast<int>(jobs_.size());
}
